// The Markdown report of an attempt whose loop ended.
#include <fmt/format.h>

#include <map>

#include "report.h"
#include "tav_engine/common/counters.h"

namespace tav_engine {

namespace {

// "{}" of a float: the shortest text that reads back the same value.
std::string shortest(double v) {
  return fmt::format("{}", v);
}

// Appends the host's table rows and then its bitrate list. Missing stats show as the zeros of a
// default HostStats.
void host_rows(std::string& r, const ReportInput& in) {
  const ReportFacts& p = in.f;
  static const HostStats kNone;
  const HostStats& s = p.stats ? *p.stats : kNone;
  // The 1 ms floor keeps the rates finite for a session that lasted zero seconds. Example: 10 000
  // 000 bytes over 4 s is 20.00 Mbit/s.
  const double secs = std::max(in.session_s, 0.001);
  r += fmt::format("| Кадров отправлено | {} (ключевых {}) |\n", s.frames_sent, s.keyframes_sent);
  r += fmt::format("| Поток | {:.2f} Мбит/с |\n", static_cast<double>(s.bytes_sent) * 8 / secs / 1e6);
  r += fmt::format("| Запросов ключевого кадра (лишних, пропущено) | {} ({}) |\n", p.kf_requests,
                   p.kf_requests_ignored);
  r += fmt::format("| Событий управления выполнено (мышь, клавиатура) | {} |\n", p.inputs_received);
  // These counters are this session's deltas, taken from ProcessCounters::since.
  r += fmt::format("| Движений мыши от оператора / курсор при этом скрыт системой | {} / {} |\n",
                   in.counters.moves, in.counters.moves_cursor_hidden);
  // If audio did not run, a text stands in place of the packet count.
  r += fmt::format(
      "| Звук: пакетов Opus отправлено (по 20 мс) | {} |\n",
      p.audio_running ? std::to_string(in.counters.audio_sent) : std::string("звук не передавался"));
  r += fmt::format("| Управление скоростью | {} |\n", cc_name(p.cc));
  r += fmt::format("| Кодер | {} |\n", in.encoder_name);
  r += fmt::format("| Смен разрешения | {} |\n", s.width_changes);
  // The recovery text follows common::LTR, not anything this session measured.
  r += fmt::format("| Восстановление после потерь | {} |\n",
                   common::LTR ? "LTR (кадр от подтверждённого опорного)" : "ключевой кадр");
  r += fmt::format("| Кадров LTR-восстановления / подтверждений LTR | {} / {} |\n", s.recovery_sent,
                   p.acks_received);
  r += fmt::format("| Сигналов перегрузки / кадров не сжато из-за неё | {} / {} |\n", s.congestion_acted,
                   in.skipped);
  r += fmt::format("| Скачков задержки не от нас (поток мал — битрейт не снижали) | {} |\n",
                   s.congestion_ignored);
  r += fmt::format("| Кадры ждали отправки у хоста (сеть не успевает) | {} |\n", s.local_congestion);
  r += fmt::format("| Равномерная отправка: пакетов / макс. очередь | {} / {:.0f} мс |\n", p.paced_datagrams,
                   p.pacer_peak_ms);
  // Pairs keyframe_log with sizes_after by index, up to the shorter of the two. Each entry reads
  // "time s (size KB → sizes of the following frames)". KB values are truncated, so 50 000 bytes
  // shows as 48.
  std::string kf;
  const size_t n = std::min(s.keyframe_log.size(), s.sizes_after.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& e = s.keyframe_log[i];
    std::string after;
    for (size_t k = 0; k < s.sizes_after[i].size(); ++k) {
      if (k) after += "/";
      after += std::to_string(s.sizes_after[i][k] / 1024);
    }
    if (i) kf += ", ";
    kf += fmt::format("{:.1f} с ({}{} КБ → {})", e.seconds, e.recovery ? "LTR " : "", e.bytes / 1024, after);
  }
  r += fmt::format("| Ключевые кадры и LTR-восстановления | {} |\n", kf);
  // Ends the table. The bitrate changes follow as a bullet list.
  r += "\n## Битрейт кодера\n\n";
  for (const auto& b : s.bitrate_log)
    r += fmt::format("- {:.1f} с: {:.2f} Мбит/с — {}\n", b.seconds, static_cast<double>(b.bitrate) / 1e6,
                     b.text);
}

// Appends the operator's rows, then the latency table. Missing receive state falls back to a
// default ReceiveState.
void operator_rows(std::string& r, const ReportInput& in) {
  const ReportFacts& p = in.f;
  const Args& a = in.args;
  static const ReceiveState kNoRecv;
  const ReceiveState& rs = p.recv ? *p.recv : kNoRecv;
  const double secs = std::max(in.session_s, 0.001);
  r += fmt::format("| Кодер хоста | {} |\n", p.peer_encoder.empty() ? "—" : p.peer_encoder);
  // This row is shown only when the viewer window was requested.
  if (a.viewer) {
    r += fmt::format("| Окно: кадров показано / событий управления отправлено | {} / {} |\n",
                     in.pictures_shown, p.inputs_received);
  }
  // The last value is TARGET_PEAK_MS as read now, not a session delta like the others.
  r += fmt::format(
      "| Звук: пакетов принято / проиграно / заиканий из-за сети / выброшено, мс / запас буфера до, мс | {} "
      "/ {} / {} "
      "/ {} / {} |\n",
      p.audio_received, in.counters.audio_played, in.counters.underruns, in.counters.dropped_ms,
      audio::TARGET_PEAK_MS.load());
  // Splits the received bytes into relayed and direct shares. Example: 300 relayed and 100 direct
  // give 75% and 25%. When both are zero, a dash is shown, which avoids dividing by zero.
  const double rel = static_cast<double>(p.bytes_relayed), dir = static_cast<double>(p.bytes_direct);
  r += fmt::format("| Путь трафика | {} |\n",
                   rel + dir > 0 ? fmt::format("{:.0f}% через посредника, {:.0f}% напрямую",
                                               rel * 100 / (rel + dir), dir * 100 / (rel + dir))
                                 : "—");
  const auto off = p.clock_offset;
  // The offset and its RTT are stored in µs and shown in ms.
  r += fmt::format("| Сверка часов с хостом | {} |\n",
                   off ? fmt::format("смещение {:.1f} мс (по замеру с RTT {:.1f} мс)", off->first / 1000.0,
                                     off->second / 1000.0)
                       : "нет");
  const DecodedStats& ds = rs.decoded_stats();
  r += fmt::format("| Кадров получено / декодировано | {} / {} ({:.1f} кадров/с) |\n", p.frames_received,
                   ds.decoded(), static_cast<double>(ds.decoded()) / secs);
  r += fmt::format("| Поток | {:.2f} Мбит/с |\n", static_cast<double>(p.bytes_received) * 8 / secs / 1e6);
  r += fmt::format("| RTT (по RTCP) | {} |\n", p.rx_rtt_ms ? fmt::format("{:.1f} мс", *p.rx_rtt_ms) : "—");
  r += fmt::format("| Потери пакетов | {} |\n",
                   p.rx_loss ? fmt::format("{:.2f}%", static_cast<double>(*p.rx_loss) * 100) : "—");
  r += fmt::format("| NACK / PLI / кадров с пропусками | {} / {} / {} |\n", p.rx_nacks, p.rx_plis,
                   p.frame_gaps);
  // shortest prints the configured loss as given, so 0.5 shows as "0.5", not as a fixed number of
  // decimals.
  r += fmt::format("| Испытание: потеря / ожидание повтора | {}% ({} пакетов выброшено) / {} кадров |\n",
                   shortest(a.loss_percent), p.loss_dropped, a.video_reorder);
  // This row appears only when a bottleneck count was recorded.
  if (p.bottleneck_dropped)
    r += fmt::format("| Испытание: узкий канал | {} Мбит/с, очередь ≤ 200 мс, выброшено {} пакетов |\n",
                     shortest(a.narrow_mbps), *p.bottleneck_dropped);
  r += fmt::format("| Обратная связь хосту: сообщений / с перегрузкой | {} / {} |\n", rs.feedback_sent,
                   rs.feedback_congested);
  r += fmt::format("| Запросов ключевого кадра по просьбе декодера | {} |\n", rs.kf_by_decoder);
  r += fmt::format(
      "| Декодер: ошибки подачи / ошибки / выброшено / до ключевого кадра | {} / {} / {} / {} |\n",
      in.counters.dec_submit_err, in.counters.dec_failed, in.counters.dec_dropped,
      in.counters.dec_no_session);
  r += fmt::format("| Ошибки декодера | {} |\n", in.decoder_errors);

  // Latency stages: values on the host's clock move onto it with the best offset measured.
  const int64_t shift = ds.shift_to(off ? std::optional<int64_t>(off->first) : std::nullopt);
  const RunningSummary& total = ds.stage(Stage::Total);
  // The thresholds are in µs, so 100'000 means 100 ms, and the shift moves host-clock values onto
  // ours first.
  r += fmt::format("| Кадров дольше 100 / 200 / 500 мс | {} / {} / {} из {} |\n\n",
                   total.count_above(100'000, shift), total.count_above(200'000, shift),
                   total.count_above(500'000, shift), total.count());
  // Indexed by Stage, so the order must match the Stage enum and the array size must stay kStages.
  static const char* kStageNames[kStages] = {
      "сжатие (хост)",
      "очередь хоста → ушло в сеть",
      "сеть + буферы → кадр собран у оператора",
      "декодирование",
      "**итого: захват → готовая картинка**",
      "…только ключевые и LTR-восстановления",
      "окно: декодирован → показан",
      "**окно: захват → на экране у оператора** (+ до 1 обновления экрана)",
  };
  r += "## Задержка, мс\n\n| Этап | средняя | медиана | 95% | макс |\n|---|---|---|---|---|\n";
  for (size_t i = 0; i < kStages; ++i) {
    const auto stage = static_cast<Stage>(i);
    const RunningSummary& values = ds.stage(stage);
    // The window stages are skipped when they have no samples, so a run without a viewer gets no
    // empty rows.
    if (std::string_view(kStageNames[i]).find("окно") != std::string_view::npos && values.count() == 0)
      continue;
    // Only stages timed on the host's clock get the shift. The others are summarized as they are.
    auto s = values.summary(DecodedStats::uses_offset(stage) ? shift : 0);
    r += fmt::format("| {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} |\n", kStageNames[i], s.mean, s.median, s.p95,
                     s.max);
  }
}

}  // namespace

// The initializers are positional and must follow the field order of ProcessCounters.
ProcessCounters ProcessCounters::now() {
  return {win::MOVES.load(),
          win::MOVES_CURSOR_HIDDEN.load(),
          audio::PACKETS_SENT.load(),
          audio::PACKETS_PLAYED.load(),
          audio::UNDERRUNS.load(),
          audio::DROPPED_MS.load(),
          common::DEC_SUBMIT_ERR.load(),
          common::DEC_FAILED.load(),
          common::DEC_DROPPED.load(),
          common::DEC_NO_SESSION.load()};
}

ProcessCounters ProcessCounters::since(const ProcessCounters& s) const {
  // The counters only grow; a start above the end cannot happen, and shows as 0 if it did.
  auto d = [](uint64_t end, uint64_t start) { return end >= start ? end - start : 0; };
  return {d(moves, s.moves),
          d(moves_cursor_hidden, s.moves_cursor_hidden),
          d(audio_sent, s.audio_sent),
          d(audio_played, s.audio_played),
          d(underruns, s.underruns),
          d(dropped_ms, s.dropped_ms),
          d(dec_submit_err, s.dec_submit_err),
          d(dec_failed, s.dec_failed),
          d(dec_dropped, s.dec_dropped),
          d(dec_no_session, s.dec_no_session)};
}

// Shared rows come first: server, relay, candidates, connection, duration, and the end reason only
// if one was set. Role-specific rows follow.
std::string build_report(const ReportInput& in) {
  const ReportFacts& p = in.f;
  std::string r =
      fmt::format("# П2: передача экрана по WebRTC — {}\n\n", p.is_operator ? "оператор" : "хост");
  r += "| Параметр | Значение |\n|---|---|\n";
  r += fmt::format("| Справочная | {} |\n", in.args.server);
  r += fmt::format("| Посредник | {} |\n", in.relay_text.empty() ? "не используется" : in.relay_text);
  std::string cands;
  for (size_t i = 0; i < in.candidates.size(); ++i) cands += (i ? ", " : "") + in.candidates[i];
  r += fmt::format("| Наши адреса-кандидаты | {} |\n", cands);
  r += fmt::format("| Соединение установлено | {} |\n", p.connected ? "да" : "нет");
  r += fmt::format("| Длительность сессии | {:.1f} с |\n", in.session_s);
  if (p.reason) r += fmt::format("| Завершение | {} |\n", *p.reason);
  if (p.is_operator) {
    operator_rows(r, in);
  } else {
    host_rows(r, in);
  }
  return r;
}

}  // namespace tav_engine
