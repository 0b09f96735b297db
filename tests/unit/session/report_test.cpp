/*
 * Tests of `build_report`, which turns a session's facts into a Markdown table for the host or
 * operator side. Each test builds `Args` with a known signalling server, fills `ReportFacts`
 * (connection, reason, host stats or receive state, clock offset) and a `ReportInput` with
 * candidates, relay text and duration. The two empty-session tests compare the whole text, and the
 * rest search for single rows. The latency tests feed `ReceiveState` with timings, decoded lists
 * and a clock offset and trace each stage in milliseconds. The last test takes a snapshot of
 * process-wide counters and checks that reports show only the increase since it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>

#include "report.h"

using namespace tav_engine;

namespace {

// A fixed server address gives the first table row a known value in every report.
Args args_for(bool op) {
  Args a = base_args(op);
  a.server = "wss://signal.example/ws";
  return a;
}

}  // namespace

// Host report with default `HostStats` and nothing captured: the full text is compared, so any new
// or reordered row shows here.
TEST(Report, HostWithoutCapture) {
  Args a = args_for(false);
  HostStats stats;
  ReportFacts f;
  f.connected = true;
  f.reason = "отключено на этом компьютере";
  f.stats = &stats;
  // Fields in order: args, facts, our candidates (joined with ", "), the relay path text and the
  // session length in seconds. 12.34 is expected as "12.3 с".
  ReportInput in{
      a, f, {"Relayed 192.0.2.7:50000", "Host 10.0.0.2:40000"}, "192.0.2.7:50000 → 198.51.100.1:1234", 12.34};
  EXPECT_EQ(build_report(in),
            "# П2: передача экрана по WebRTC — хост\n\n"
            "| Параметр | Значение |\n|---|---|\n"
            "| Справочная | wss://signal.example/ws |\n"
            "| Посредник | 192.0.2.7:50000 → 198.51.100.1:1234 |\n"
            "| Наши адреса-кандидаты | Relayed 192.0.2.7:50000, Host 10.0.0.2:40000 |\n"
            "| Соединение установлено | да |\n"
            "| Длительность сессии | 12.3 с |\n"
            "| Завершение | отключено на этом компьютере |\n"
            "| Кадров отправлено | 0 (ключевых 0) |\n"
            "| Поток | 0.00 Мбит/с |\n"
            "| Запросов ключевого кадра (лишних, пропущено) | 0 (0) |\n"
            "| Событий управления выполнено (мышь, клавиатура) | 0 |\n"
            "| Движений мыши от оператора / курсор при этом скрыт системой | 0 / 0 |\n"
            "| Звук: пакетов Opus отправлено (по 20 мс) | звук не передавался |\n"
            "| Управление скоростью | Own |\n"
            "| Кодер |  |\n"
            "| Смен разрешения | 0 |\n"
            "| Восстановление после потерь | LTR (кадр от подтверждённого опорного) |\n"
            "| Кадров LTR-восстановления / подтверждений LTR | 0 / 0 |\n"
            "| Сигналов перегрузки / кадров не сжато из-за неё | 0 / 0 |\n"
            "| Скачков задержки не от нас (поток мал — битрейт не снижали) | 0 |\n"
            "| Кадры ждали отправки у хоста (сеть не успевает) | 0 |\n"
            "| Равномерная отправка: пакетов / макс. очередь | 0 / 0 мс |\n"
            "| Ключевые кадры и LTR-восстановления |  |\n"
            "\n## Битрейт кодера\n\n");
}

// Operator report with no receive state and no host stats: dashes and zeros throughout, and the
// latency table all 0.0.
TEST(Report, OperatorWithoutDecodedFrames) {
  Args a = args_for(true);
  ReportFacts f;
  f.is_operator = true;
  f.reason = "соединение не установилось";
  // An empty relay text is expected to read as not used, and a zero duration as "0.0 с".
  ReportInput in{a, f, {"Host 10.0.0.3:40001"}, "", 0};
  EXPECT_EQ(
      build_report(in),
      "# П2: передача экрана по WebRTC — оператор\n\n"
      "| Параметр | Значение |\n|---|---|\n"
      "| Справочная | wss://signal.example/ws |\n"
      "| Посредник | не используется |\n"
      "| Наши адреса-кандидаты | Host 10.0.0.3:40001 |\n"
      "| Соединение установлено | нет |\n"
      "| Длительность сессии | 0.0 с |\n"
      "| Завершение | соединение не установилось |\n"
      "| Кодер хоста | — |\n"
      "| Звук: пакетов принято / проиграно / заиканий из-за сети / выброшено, мс / запас буфера до, мс | "
      "0 / 0 / 0 / 0 / 60 |\n"
      "| Путь трафика | — |\n"
      "| Сверка часов с хостом | нет |\n"
      "| Кадров получено / декодировано | 0 / 0 (0.0 кадров/с) |\n"
      "| Поток | 0.00 Мбит/с |\n"
      "| RTT (по RTCP) | — |\n"
      "| Потери пакетов | — |\n"
      "| NACK / PLI / кадров с пропусками | 0 / 0 / 0 |\n"
      "| Испытание: потеря / ожидание повтора | 0% (0 пакетов выброшено) / 12 кадров |\n"
      "| Обратная связь хосту: сообщений / с перегрузкой | 0 / 0 |\n"
      "| Запросов ключевого кадра по просьбе декодера | 0 |\n"
      "| Декодер: ошибки подачи / ошибки / выброшено / до ключевого кадра | 0 / 0 / 0 / 0 |\n"
      "| Ошибки декодера | 0 |\n"
      "| Кадров дольше 100 / 200 / 500 мс | 0 / 0 / 0 из 0 |\n\n"
      "## Задержка, мс\n\n"
      "| Этап | средняя | медиана | 95% | макс |\n|---|---|---|---|---|\n"
      "| сжатие (хост) | 0.0 | 0.0 | 0.0 | 0.0 |\n"
      "| очередь хоста → ушло в сеть | 0.0 | 0.0 | 0.0 | 0.0 |\n"
      "| сеть + буферы → кадр собран у оператора | 0.0 | 0.0 | 0.0 | 0.0 |\n"
      "| декодирование | 0.0 | 0.0 | 0.0 | 0.0 |\n"
      "| **итого: захват → готовая картинка** | 0.0 | 0.0 | 0.0 | 0.0 |\n"
      "| …только ключевые и LTR-восстановления | 0.0 | 0.0 | 0.0 | 0.0 |\n");
}

// Traces one frame through every latency stage with a known clock offset.
TEST(Report, OperatorLatencyUsesTheClockOffsetAndViewerRows) {
  Args a = args_for(true);
  a.viewer = true;
  ReceiveState rs;
  // A host frame captured at 1,000,000 µs host time, encoded 5 ms later, sent 2 ms after that.
  FrameTiming t{
      .rtp = 90'000, .capture_us = 1'000'000, .encoded_us = 1'005'000, .expected_send_us = 1'007'000};
  rs.on_timing(t);
  // Received at 520,000 (ours) = 1,020,000 host; decoded 4 ms later; shown 6 ms after decoding.
  win::DecodedList list;
  // One decoded entry: rtp 90,000, received at 520,000 and decoded at 524,000 in our clock.
  list.items = {{90'000, 520'000, 524'000}};
  rs.take_decoded(list);
  rs.on_shown(90'000, 530'000);
  // Counted while the offset was still measured 1 ms short: the report uses the final one.
  rs.settle_decoded(600'000, 499'000, true);
  ReportFacts f;
  f.is_operator = true;
  f.connected = true;
  f.recv = &rs;
  // Offset and the round trip of the sample it came from, 2,000 µs, shown as "2.0 мс".
  f.clock_offset = std::pair<int64_t, uint64_t>{500'000, 2'000};  // host clock = ours + 0.5 s
  ReportInput in{a, f, {}, "", 1.0};
  // Feeds the window row that counts pictures shown.
  in.pictures_shown = 1;
  const std::string r = build_report(in);
  EXPECT_NE(r.find("| Окно: кадров показано / событий управления отправлено | 1 / 0 |"), std::string::npos);
  // Received stays 0 because `frames_received` is not set; one decoded frame over 1.0 s gives 1.0
  // frames per second.
  EXPECT_NE(r.find("| Кадров получено / декодировано | 0 / 1 (1.0 кадров/с) |"), std::string::npos) << r;
  EXPECT_NE(r.find("| сжатие (хост) | 5.0 | 5.0 | 5.0 | 5.0 |"), std::string::npos) << r;
  // Receipt 520,000 + 500,000 = 1,020,000 host time, minus the expected send at 1,007,000, gives
  // 13 ms.
  EXPECT_NE(r.find("| сеть + буферы → кадр собран у оператора | 13.0 |"), std::string::npos) << r;
  // Decoded at 524,000 + 500,000 minus capture at 1,000,000 gives 24 ms.
  EXPECT_NE(r.find("| **итого: захват → готовая картинка** | 24.0 |"), std::string::npos) << r;
  EXPECT_NE(r.find("| окно: декодирован → показан | 6.0 |"), std::string::npos) << r;
  // Shown at 530,000 + 500,000 minus capture gives 30 ms.
  EXPECT_NE(r.find("| **окно: захват → на экране у оператора** (+ до 1 обновления экрана) | 30.0 |"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("| Сверка часов с хостом | смещение 500.0 мс (по замеру с RTT 2.0 мс) |"),
            std::string::npos);
}

// A session far longer than any window of records: the figures cover every decoded picture, the
// first ones included, with the percentiles as a sort of all values gives them.
TEST(Report, OperatorFiguresCoverTheWholeSession) {
  Args a = args_for(true);
  ReceiveState rs;
  win::DecodedList list;
  // 150,000 frames 33,333 µs apart is about 5,000 s, the session length given below, hence 30.0
  // frames per second.
  constexpr uint64_t kFrames = 150'000;                  // 83 minutes at 30 frames/s
  // Three days in microseconds, 259,200,000,000, kept in a signed 64-bit value.
  constexpr int64_t kOffset = 3ll * 86'400 * 1'000'000;  // host clock three days ahead
  std::vector<double> decode_ms, total_ms;
  uint64_t now = 1'000'000;
  for (uint64_t i = 0; i < kFrames; ++i) {
    const uint64_t key = 3000 * i;
    // Totals stay half a millisecond or more from the 100, 200 and 500 ms limits.
    const uint64_t recv = now, capture = now + kOffset - 40'500 - (i % 97) * 1'000;
    // The very first picture took 900 ms to decode, one early stretch was slow, the rest quick.
    const uint64_t decode = i == 0 ? 900'000 : (i < 20'000 ? 30'000 + i % 7 : 8'000 + (i * 37) % 5 * 1'000);
    rs.on_timing(
        {.rtp = key, .capture_us = capture, .encoded_us = capture + 1, .expected_send_us = capture + 2});
    list.items.push_back({key, recv, recv + decode});
    decode_ms.push_back(static_cast<double>(decode) / 1000);
    total_ms.push_back(static_cast<double>(recv + decode + kOffset - capture) / 1000);
    now += 33'333;
    // Every third frame, about 100 ms apart, the list is acknowledged and settled. The assertions
    // keep the working list and the pending records bounded while the totals must still cover
    // every frame.
    if (i % 3 == 0) {  // the 100 ms tick
      rs.ack_decoded(list, true);
      rs.settle_decoded(now, kOffset, false);
      ASSERT_LE(list.items.size(), 3u);
      ASSERT_LE(rs.decoded_stats().pending(), DecodedStats::MAX_PENDING);
    }
  }
  // A last take and a settle with the final flag account for the frames after the last tick.
  rs.take_decoded(list);
  rs.settle_decoded(now, kOffset, true);
  ReportFacts f;
  f.is_operator = true;
  f.recv = &rs;
  f.frames_received = kFrames;
  f.clock_offset = std::pair<int64_t, uint64_t>{kOffset, 1'000};
  ReportInput in{a, f, {}, "", 5000.0};
  const std::string r = build_report(in);
  EXPECT_NE(r.find("| Кадров получено / декодировано | 150000 / 150000 (30.0 кадров/с) |"), std::string::npos)
      << r;
  size_t over[3] = {};
  // Counts the expected frames over each limit from the same totals; the comma operator updates
  // all three per value.
  for (double v : total_ms) over[0] += v > 100, over[1] += v > 200, over[2] += v > 500;
  EXPECT_NE(r.find(fmt::format("| Кадров дольше 100 / 200 / 500 мс | {} / {} / {} из 150000 |", over[0],
                               over[1], over[2])),
            std::string::npos)
      << r;
  // Mean and maximum exact; median and 95th percentile within 1/2048 of their value; each shown
  // to 0.1 ms.
  auto expect_row = [&](const std::string& name, const std::vector<double>& values) {
    // The offset lands on the space after the second bar, which %lf skips.
    const auto at = r.find("| " + name + " | ");
    ASSERT_NE(at, std::string::npos) << name;
    double shown[4];
    ASSERT_EQ(std::sscanf(r.c_str() + at + name.size() + 4, "%lf | %lf | %lf | %lf", &shown[0], &shown[1],
                          &shown[2], &shown[3]),
              4);
    const Summary want = summarize(values);
    EXPECT_NEAR(shown[0], want.mean, 0.05) << name;
    EXPECT_NEAR(shown[1], want.median, 0.05 + want.median / 2048) << name;
    EXPECT_NEAR(shown[2], want.p95, 0.05 + want.p95 / 2048) << name;
    EXPECT_NEAR(shown[3], want.max, 0.05) << name;
  };
  expect_row("декодирование", decode_ms);
  expect_row("**итого: захват → готовая картинка**", total_ms);
  // Checks the reference itself: the maximum is frame 0's 900 ms.
  EXPECT_EQ(summarize(decode_ms).max, 900.0);  // the first picture's, long out of any window
}

// Process-wide counters go on counting across sessions; each report shows its own session's share.
TEST(Report, ProcessWideCountersAreShownPerSession) {
  // Snapshot taken before the increments; `since` subtracts it, so the share holds only what this
  // test adds.
  const ProcessCounters start = ProcessCounters::now();
  win::MOVES += 7;
  audio::PACKETS_SENT += 50;
  audio::PACKETS_PLAYED += 40;
  common::DEC_DROPPED += 3;
  const ProcessCounters share = ProcessCounters::now().since(start);
  EXPECT_EQ(share.moves, 7u);
  EXPECT_EQ(share.audio_sent, 50u);
  EXPECT_EQ(share.audio_played, 40u);
  EXPECT_EQ(share.dec_dropped, 3u);
  // Underruns are not touched here, so their share is zero.
  EXPECT_EQ(share.underruns, 0u);

  // Each case names a row that must show the share: on the host the mouse and audio-sent figures,
  // and on the operator the played count and dropped decoder frames.
  struct Case {
    bool op;
    const char* row;
  } cases[] = {
      {false, "| Движений мыши от оператора / курсор при этом скрыт системой | 7 / 0 |\n"},
      {false, "| Звук: пакетов Opus отправлено (по 20 мс) | 50 |\n"},
      {true, "| 0 / 40 / 0 / 0 / "},
      {true, "| Декодер: ошибки подачи / ошибки / выброшено / до ключевого кадра | 0 / 0 / 3 / 0 |\n"},
  };
  for (const auto& c : cases) {
    Args a = args_for(c.op);
    HostStats stats;
    ReportFacts f;
    f.is_operator = c.op;
    f.stats = &stats;
    // Without this the host audio row reads as no sound sent (as in the first test) instead of a
    // count.
    f.audio_running = true;
    ReportInput in{a, f, {}, "", 1};
    // The report is given the share, not the process totals.
    in.counters = share;
    const std::string r = build_report(in);
    EXPECT_NE(r.find(c.row), std::string::npos) << c.row << "\n" << r;
  }
}
