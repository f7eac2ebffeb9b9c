// The line view's queries over a real SQLite record of schema version 2.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "line/line_db.h"
#include "line/line_queries.h"

namespace orvik::line {
namespace {

using nlohmann::json;

struct TestRow {
  std::string station;
  std::string slot;
  std::string port;
  std::string serial;
  std::string timeUtc;
  std::string state;  // "started" or "finished"
  int status;         // ignored when started
  int failure;
  std::string message;
};

class RecordFile {
 public:
  explicit RecordFile(int version = 2) {
    m_path = std::filesystem::temp_directory_path() /
             ("orvik line test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "." +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
              std::to_string(++s_files) + ".db");
    std::filesystem::remove(m_path);
    sqlite3_open(m_path.c_str(), &m_db);
    Exec("CREATE TABLE units (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL UNIQUE,"
         " state TEXT NOT NULL, time TEXT NOT NULL, host TEXT NOT NULL, station TEXT NOT NULL,"
         " operator TEXT NOT NULL, program_version TEXT NOT NULL, path TEXT NOT NULL, serial BLOB NOT NULL,"
         " port TEXT NOT NULL, slot TEXT NOT NULL, mcu INTEGER NOT NULL, usb INTEGER NOT NULL,"
         " mcu_version TEXT NOT NULL, usb_version TEXT NOT NULL, mcu_checksum TEXT NOT NULL,"
         " usb_checksum TEXT NOT NULL, status INTEGER, failure INTEGER NOT NULL, message TEXT NOT NULL,"
         " duration_ms INTEGER NOT NULL, time_utc TEXT NOT NULL, finished_utc TEXT, rev INTEGER NOT NULL);"
         "CREATE INDEX units_serial ON units (serial, id); CREATE INDEX units_time_utc ON units (time_utc);"
         "CREATE INDEX units_rev ON units (rev);");
    Exec("PRAGMA user_version = " + std::to_string(version));
  }
  ~RecordFile() {
    sqlite3_close(m_db);
    std::filesystem::remove(m_path);
  }

  void Add(const TestRow& row) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(m_db,
                       "INSERT INTO units (run_id, state, time, host, station, operator, program_version, path,"
                       " serial, port, slot, mcu, usb, mcu_version, usb_version, mcu_checksum, usb_checksum, status,"
                       " failure, message, duration_ms, time_utc, finished_utc, rev) VALUES (?, ?, ?, 'host-1', ?,"
                       " 'op', '2.0', 'p', ?, ?, ?, 1, 1, 'Y1-3', 'Y1-1', '0x1', '0x2', ?, ?, ?, 1000, ?, ?,"
                       " (SELECT COALESCE(MAX(rev), 0) + 1 FROM units))",
                       -1, &s, nullptr);
    const std::string runId = "run-" + std::to_string(++m_runs);
    sqlite3_bind_text(s, 1, runId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, row.state.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, row.timeUtc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 4, row.station.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 5, row.serial.data(), static_cast<int>(row.serial.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 6, row.port.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 7, row.slot.c_str(), -1, SQLITE_TRANSIENT);
    if (row.state == "started") {
      sqlite3_bind_null(s, 8);
    } else {
      sqlite3_bind_int(s, 8, row.status);
    }
    sqlite3_bind_int(s, 9, row.failure);
    sqlite3_bind_text(s, 10, row.message.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 11, row.timeUtc.c_str(), -1, SQLITE_TRANSIENT);
    if (row.state == "started") {
      sqlite3_bind_null(s, 12);
    } else {
      sqlite3_bind_text(s, 12, row.timeUtc.c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(m_db);
    sqlite3_finalize(s);
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }

  std::unique_ptr<LineDb> Open() {
    std::string error;
    auto db = OpenLineDb(m_path.string(), error);
    EXPECT_TRUE(db) << error;
    return db;
  }

  std::string Path() const { return m_path.string(); }

 private:
  static inline int s_files = 0;
  std::filesystem::path m_path;
  sqlite3* m_db = nullptr;
  int m_runs = 0;
};

const Range kDay{"2026-12-08T00:00:00Z", "2026-12-09T00:00:00Z"};
constexpr std::time_t kAfterDay = 1796860800;  // 2026-12-10T00:00:00Z

TEST(LineUtcTime, TheRecordsFormIsReadAndWrittenBack) {
  const std::pair<const char*, std::optional<std::time_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-08T09:41:05Z", 1796722865},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2026-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2026-12-08T24:00:00Z", std::nullopt},
      {"2026-12-08T09:41:05+01:00", std::nullopt},
      {"2026-12-08 09:41:05Z", std::nullopt},
      {"2026-12-08T09:41:0aZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseUtc(text), expected) << text;
    if (expected) {
      EXPECT_EQ(UtcText(*expected), text);
    }
  }
}

TEST(LineSummary, CountsPassFailRunningAndBucketsTheRangeOnly) {
  RecordFile record;
  record.Add({"A", "1", "", "S1", "2026-12-08T09:10:00Z", "finished", 0, 0, "Update complete"});
  record.Add({"A", "2", "", "S2", "2026-12-08T09:20:00Z", "finished", 1, 1345, "Check write usb code reply fail(1345)"});
  record.Add({"A", "1", "", "S3", "2026-12-08T10:05:00Z", "finished", 0, 0, "Update complete"});
  record.Add({"B", "", "emu-1", "S4", "2026-12-08T10:30:00Z", "finished", 1, 1345, "Check write usb code reply fail(1345)"});
  record.Add({"B", "", "emu-2", "S5", "2026-12-08T10:40:00Z", "finished", 1, 1207, "Erase fail(1207)"});
  record.Add({"B", "", "emu-1", "S6", "2026-12-08T10:50:00Z", "started", 0, 0, ""});
  record.Add({"A", "1", "", "S7", "2026-12-07T23:59:59Z", "finished", 1, 999, "before the range"});
  record.Add({"A", "1", "", "S8", "2026-12-09T00:00:00Z", "finished", 1, 999, "the range's end is open"});
  auto db = record.Open();
  ASSERT_TRUE(db);
  json out;
  std::string error;
  ASSERT_TRUE(Summary(*db, kDay, kAfterDay, out, error)) << error;
  EXPECT_EQ(out["line"]["passed"], 2);
  EXPECT_EQ(out["line"]["failed"], 3);
  EXPECT_EQ(out["line"]["running"], 1);
  EXPECT_DOUBLE_EQ(out["line"]["yield"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(out["line"]["units_per_hour"].get<double>(), 5.0 / 24);
  ASSERT_EQ(out["stations"].size(), 2u);
  EXPECT_EQ(out["stations"][0]["station"], "A");
  EXPECT_EQ(out["stations"][0]["passed"], 2);
  EXPECT_EQ(out["stations"][1]["failed"], 2);
  EXPECT_EQ(out["hourly"], json::parse(R"([{"hour":"2026-12-08T09:00:00Z","passed":1,"failed":1},
                                           {"hour":"2026-12-08T10:00:00Z","passed":1,"failed":2}])"));
  ASSERT_EQ(out["pareto"].size(), 2u);
  EXPECT_EQ(out["pareto"][0]["failure"], 1345);
  EXPECT_EQ(out["pareto"][0]["count"], 2);
  EXPECT_NEAR(out["pareto"][0]["share"].get<double>(), 2.0 / 3, 1e-9);
  EXPECT_EQ(out["pareto"][1]["message"], "Erase fail(1207)");
}

TEST(LineSummary, AnEmptyRangeHasNoYield) {
  RecordFile record;
  auto db = record.Open();
  ASSERT_TRUE(db);
  json out;
  std::string error;
  ASSERT_TRUE(Summary(*db, kDay, kAfterDay, out, error)) << error;
  EXPECT_TRUE(out["line"]["yield"].is_null());
  EXPECT_EQ(out["line"]["passed"], 0);
}

TEST(LineStations, ATileShowsItsLatestRunBySlotElsePort) {
  RecordFile record;
  record.Add({"A", "1", "emu-1", "OLD", "2026-12-08T09:00:00Z", "finished", 1, 1345, "fail"});
  record.Add({"A", "1", "emu-7", "NEW", "2026-12-08T09:05:00Z", "started", 0, 0, ""});  // same slot, other port
  record.Add({"A", "", "emu-2", "P2", "2026-12-08T09:06:00Z", "finished", 0, 0, "Update complete"});
  record.Add({"B", "", "emu-2", "B2", "2026-12-08T09:07:00Z", "finished", 0, 0, "Update complete"});
  record.Add({"B", "", "emu-3", "GONE", "2026-11-01T09:07:00Z", "finished", 0, 0, "before since"});
  auto db = record.Open();
  ASSERT_TRUE(db);
  json out;
  std::string error;
  ASSERT_TRUE(StationsState(*db, "2026-12-01T00:00:00Z", out, error)) << error;
  ASSERT_EQ(out["stations"].size(), 2u);
  const json& a = out["stations"][0]["tiles"];
  ASSERT_EQ(a.size(), 2u);
  std::set<std::string> serials;
  for (const json& tile : a) serials.insert(tile["unit"]["serial"].get<std::string>());
  EXPECT_EQ(serials, (std::set<std::string>{"NEW", "P2"}));
  for (const json& tile : a) {
    if (tile["unit"]["serial"] == "NEW") {
      EXPECT_TRUE(tile["unit"]["status"].is_null());
    }
  }
  EXPECT_EQ(out["stations"][1]["tiles"].size(), 1u);
}

TEST(LineUnits, PagesAreCutToTheBoundAndGiveEveryRunOnce) {
  RecordFile record;
  record.Exec("BEGIN");
  for (int i = 0; i < 1100; ++i) {
    // Runs sharing a second: the cursor tells them apart by id.
    record.Add({"A", "", "emu-1", "S" + std::to_string(i % 10), UtcText(1796720400 + i / 3), "finished", 0, 0, ""});
  }
  record.Exec("COMMIT");
  auto db = record.Open();
  ASSERT_TRUE(db);
  std::set<std::int64_t> seen;
  UnitsQuery query;
  query.range = kDay;
  query.limit = 1000000;
  std::int64_t last = INT64_MAX;
  for (int page = 0; page < 10; ++page) {
    json out;
    std::string error;
    bool bad = false;
    ASSERT_TRUE(Units(*db, query, out, error, bad)) << error;
    EXPECT_LE(out["units"].size(), static_cast<std::size_t>(kMaxPageSize));
    for (const json& unit : out["units"]) {
      EXPECT_TRUE(seen.insert(unit["id"].get<std::int64_t>()).second);
      EXPECT_LT(unit["id"].get<std::int64_t>(), last);  // newest first
      last = unit["id"];
    }
    if (out["next"].is_null()) break;
    query.cursor = out["next"];
  }
  EXPECT_EQ(seen.size(), 1100u);
}

TEST(LineUnits, ASerialIsMatchedByItsExactBytes) {
  RecordFile record;
  const std::string bytes("SN\xff\x00X", 5);
  record.Add({"A", "", "emu-1", bytes, "2026-12-08T09:00:00Z", "finished", 0, 0, ""});
  record.Add({"B", "", "emu-1", "SN", "2026-12-08T09:01:00Z", "finished", 0, 0, ""});
  record.Add({"B", "", "emu-2", bytes, "2026-12-08T09:02:00Z", "finished", 1, 5, ""});
  auto db = record.Open();
  ASSERT_TRUE(db);
  UnitsQuery query;
  query.serial = bytes;
  json out;
  std::string error;
  bool bad = false;
  ASSERT_TRUE(Units(*db, query, out, error, bad)) << error;
  ASSERT_EQ(out["units"].size(), 2u);
  EXPECT_EQ(out["units"][0]["station"], "B");  // newest first
  EXPECT_EQ(out["units"][1]["station"], "A");
}

TEST(LineUnits, AMalformedCursorIsABadRequest) {
  RecordFile record;
  auto db = record.Open();
  ASSERT_TRUE(db);
  for (const char* cursor : {"x", "2026-12-08T09:00:00Z", "2026-12-08T09:00:00Z~", "yesterday~4"}) {
    UnitsQuery query;
    query.range = kDay;
    query.cursor = cursor;
    json out;
    std::string error;
    bool bad = false;
    EXPECT_FALSE(Units(*db, query, out, error, bad)) << cursor;
    EXPECT_TRUE(bad) << cursor;
  }
}

TEST(LineExport, FollowsTheRecordsCsvRules) {
  RecordFile record;
  record.Add({"A", "", "emu-1", "=HYPERLINK(\"x\")", "2026-12-08T09:00:00Z", "finished", 1, 7, "say \"no\""});
  auto db = record.Open();
  ASSERT_TRUE(db);
  std::string csv;
  std::string error;
  ASSERT_TRUE(ExportCsv(*db, kDay, [&](const std::string& text) { return csv += text, true; }, error)) << error;
  EXPECT_EQ(csv.rfind(record::CsvHeader(), 0), 0u);
  EXPECT_NE(csv.find(record::CsvCell("=HYPERLINK(\"x\")")), std::string::npos);
  EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos);
  EXPECT_NE(csv.find("\"say \"\"no\"\"\""), std::string::npos);
}

TEST(LineChanges, RowsAfterAChangeCounterComeInItsOrder) {
  RecordFile record;
  for (int i = 0; i < 5; ++i) record.Add({"A", "", "emu-1", "S" + std::to_string(i), "2026-12-08T09:00:00Z", "started", 0, 0, ""});
  auto db = record.Open();
  ASSERT_TRUE(db);
  std::vector<UnitRow> rows;
  std::string error;
  ASSERT_TRUE(ChangesSince(*db, 3, rows, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rev, 4);
  EXPECT_EQ(rows[1].line.serial, "S4");
  std::int64_t rev = 0;
  ASSERT_TRUE(LatestRev(*db, rev, error));
  EXPECT_EQ(rev, 5);
}

TEST(LineChanges, AStationsCommitIsSeenThroughTheDataVersion) {
  RecordFile record;
  auto db = record.Open();
  ASSERT_TRUE(db);
  std::string error;
  ASSERT_TRUE(db->Watch(error)) << error;
  std::vector<std::int64_t> ids;
  EXPECT_EQ(db->WaitForChange(std::chrono::milliseconds(50), ids, error), WaitResult::Quiet);
  record.Add({"A", "", "emu-1", "S", "2026-12-08T09:00:00Z", "started", 0, 0, ""});
  EXPECT_EQ(db->WaitForChange(std::chrono::milliseconds(2000), ids, error), WaitResult::Changed);
}

TEST(LineOpen, RecordsThatCannotBeShownAreRefusedWithTheReason) {
  RecordFile version1(1);
  RecordFile version3(3);
  const std::pair<std::string, std::string> cases[] = {
      {"units.jsonl", "needs a database"},
      {"units.CSV", "needs a database"},
      {version1.Path(), "a station of this version upgrades it"},
      {version3.Path(), "newer than this program's"},
      {"/nonexistent/folder/units.db", "no such file"},
      {"postgresql://orvik:secret@localhost/orvik", "a password in the URI"},
  };
  for (const auto& [spec, reason] : cases) {
    std::string error;
    EXPECT_FALSE(OpenLineDb(spec, error)) << spec;
    EXPECT_NE(error.find(reason), std::string::npos) << spec << ": " << error;
  }
}

}  // namespace
}  // namespace orvik::line
