#include <gtest/gtest.h>

#include "report.h"

using namespace tav_engine;

namespace {

Args args_for(bool op) {
  Args a = base_args(op);
  a.server = "wss://signal.example/ws";
  return a;
}

}  // namespace

TEST(Report, HostWithoutCapture) {
  Args a = args_for(false);
  HostStats stats;
  ReportFacts f;
  f.connected = true;
  f.reason = "отключено на этом компьютере";
  f.stats = &stats;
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

TEST(Report, OperatorWithoutDecodedFrames) {
  Args a = args_for(true);
  ReportFacts f;
  f.is_operator = true;
  f.reason = "соединение не установилось";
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

TEST(Report, OperatorLatencyUsesTheClockOffsetAndViewerRows) {
  Args a = args_for(true);
  a.viewer = true;
  ReceiveState rs;
  // A host frame captured at 1,000,000 µs host time, encoded 5 ms later, sent 2 ms after that.
  FrameTiming t{
      .rtp = 90'000, .capture_us = 1'000'000, .encoded_us = 1'005'000, .expected_send_us = 1'007'000};
  rs.on_timing(t);
  ReportFacts f;
  f.is_operator = true;
  f.connected = true;
  f.recv = &rs;
  f.clock_offset = std::pair<int64_t, uint64_t>{500'000, 2'000};  // host clock = ours + 0.5 s
  ReportInput in{a, f, {}, "", 1.0};
  // Received at 520,000 (ours) = 1,020,000 host; decoded 4 ms later; shown 6 ms after decoding.
  in.decoded = {{90'000, 520'000, 524'000}};
  in.shown = {{90'000, 530'000}};
  const std::string r = build_report(in);
  EXPECT_NE(r.find("| Окно: кадров показано / событий управления отправлено | 1 / 0 |"), std::string::npos);
  EXPECT_NE(r.find("| сжатие (хост) | 5.0 | 5.0 | 5.0 | 5.0 |"), std::string::npos) << r;
  EXPECT_NE(r.find("| сеть + буферы → кадр собран у оператора | 13.0 |"), std::string::npos) << r;
  EXPECT_NE(r.find("| **итого: захват → готовая картинка** | 24.0 |"), std::string::npos) << r;
  EXPECT_NE(r.find("| окно: декодирован → показан | 6.0 |"), std::string::npos) << r;
  EXPECT_NE(r.find("| Сверка часов с хостом | смещение 500.0 мс (по замеру с RTT 2.0 мс) |"),
            std::string::npos);
}

// Process-wide counters go on counting across sessions; each report shows its own session's share.
TEST(Report, ProcessWideCountersAreShownPerSession) {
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
  EXPECT_EQ(share.underruns, 0u);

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
    f.audio_running = true;
    ReportInput in{a, f, {}, "", 1};
    in.counters = share;
    const std::string r = build_report(in);
    EXPECT_NE(r.find(c.row), std::string::npos) << c.row << "\n" << r;
  }
}
