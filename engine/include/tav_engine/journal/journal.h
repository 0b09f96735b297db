#pragma once
// The session journal (journal.jsonl in the data folder, one compact JSON record a line, oldest
// first), the session reports in its "sessions" folder, and the support report built from both.
//
// Reading never fails: what cannot be read counts as absent, and a damaged line costs only that
// line. A record that cannot be appended is reported with its reason, and no part of it stays. Appending and
// trimming are serialised within the process, so records appended from several threads stay whole and none is
// lost to a trim running at the same time.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tav_engine/common/json.h"
#include "tav_engine/journal/prune.h"
#include "tav_engine/result.h"

namespace tav_engine::journal {

using common::Json;

// Appends `record` as one whole line and syncs it; a journal grown past 524,288 bytes is then cut
// to its newest 500 records that parse. Error: why the record was not saved.
Result<void> append(const std::filesystem::path& data_dir, const Json& record);

// The records that parse, newest first, at most 500; lines that are not UTF-8 or do not parse are
// skipped.
std::vector<Json> load(const std::filesystem::path& data_dir);

// The session reports: entries of data_dir/sessions whose name ends in the extension ".md"
// (exactly, case-sensitively), sorted by path (oldest first for names of Unix seconds).
std::vector<std::filesystem::path> report_files(const std::filesystem::path& data_dir);

// The Markdown support report: a heading, `extra` unchanged, the newest 100 journal records and the
// newest 10 session reports.
std::string support_report(const std::filesystem::path& data_dir, std::string_view extra);

}  // namespace tav_engine::journal
