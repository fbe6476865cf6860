/*
 * Builds the dashboard's read queries as SQL text with "?" placeholders, runs them through
 * DashboardDb::query and turns each result row into a plain row struct. Each public function grows
 * a Where from its filter, appends it to a fixed SELECT, and passes the text and the Where's
 * values to run. run binds the LIMIT value after them and reads every row through a per-query
 * reader. Listings page by keyset: the cursor's (time, id) pair is compared as a row value against
 * the same pair the ORDER BY sorts on, so a page starts just past the previous page's last row.
 */
#include "server/dashboard_queries.h"

namespace qt::server {
namespace {

// A WHERE clause grown condition by condition, with its values bound in order ("?" only).
class Where {
 public:
  // Conditions join with AND, and the first gets the WHERE keyword. Values are appended in call
  // order, so add calls must follow the order of the "?" marks in the final SQL.
  Where& add(std::string condition, std::vector<SqlValue> values) {
    sql_ += (sql_.empty() ? " WHERE " : " AND ") + condition;
    for (auto& v : values) binds_.push_back(std::move(v));
    return *this;
  }
  Where& addText(const std::string& column, const std::string& value) {
    // An empty value adds no condition, so an empty filter field matches every row.
    if (value.empty()) return *this;
    return add(column + " = ?", {value});
  }
  const std::string& sql() const { return sql_; }
  const std::vector<SqlValue>& values() const { return binds_; }

 private:
  std::string sql_;
  std::vector<SqlValue> binds_;
};

// A row of a result as the readers below see it.
struct Cells {
  // Holds a reference, so a Cells is valid only while the SqlRows it reads lives, as inside run's
  // loop.
  const SqlRows& rows;
  int row;
  std::string text(int column) const { return rows.text(row, column); }
  int64_t integer(int column) const { return rows.integer(row, column); }
};

template <typename Row, typename Read>
Result<std::vector<Row>> run(DashboardDb& db, const std::string& sql, const Where& where, Read read,
                             std::optional<int64_t> limit = std::nullopt) {
  // Copied so the limit can be bound after the Where's values. This relies on "LIMIT ?" being the
  // last placeholder, and on the SQL having one exactly when limit is given.
  std::vector<SqlValue> values = where.values();
  if (limit) values.emplace_back(*limit);
  QT_TRY_ASSIGN(SqlRows rows, db.query(sql, values));
  std::vector<Row> out;
  out.reserve(static_cast<size_t>(rows.rows()));
  for (int r = 0; r < rows.rows(); ++r) out.push_back(read(Cells{rows, r}));
  return out;
}

constexpr const char* kSessionColumns =
    "id, device, source, conversation, first_ms, last_ms, events, prompts, responses, commands, "
    "failures, diffs, files, input_tokens, output_tokens, cache_tokens";

SessionRow readSession(const Cells& q) {
  SessionRow r;
  r.ID = q.integer(0);
  r.Device = q.text(1);
  r.Source = q.text(2);
  r.Conversation = q.text(3);
  // Pointer order must match kSessionColumns from column 4 on: first_ms is column 4 and
  // cache_tokens column 15, twelve numbers in all.
  int64_t* numbers[] = {&r.FirstMs,   &r.LastMs,      &r.Events,       &r.Prompts,
                        &r.Responses, &r.Commands,    &r.Failures,     &r.Diffs,
                        &r.Files,     &r.InputTokens, &r.OutputTokens, &r.CacheTokens};
  int column = 4;
  for (int64_t* n : numbers) *n = q.integer(column++);
  return r;
}

constexpr const char* kEventSelect =
    "SELECT d.seq, d.ts_ms, d.session_ref, d.device, e.chain_status, e.body FROM dash_events d "
    "JOIN events e ON e.seq = d.seq";

EventRow readEvent(const Cells& q) {
  // Fields in kEventSelect's column order: seq, ts_ms, session_ref, device, chain_status, body.
  return EventRow{q.integer(0), q.integer(1), q.integer(2), q.text(3), q.text(4), q.text(5)};
}

void addTimeRange(Where& w, const std::string& column, const DashboardFilter& f) {
  // The type's extreme values, the filter's defaults, mean no bound, so a default filter adds no
  // time condition.
  if (f.FromMs != std::numeric_limits<int64_t>::min()) w.add(column + " >= ?", {f.FromMs});
  if (f.ToMs != std::numeric_limits<int64_t>::max()) w.add(column + " <= ?", {f.ToMs});
}

Where dayWhere(const DashboardFilter& f, const std::string& fromDay, const std::string& toDay) {
  Where w;
  // Days compare as text, which matches date order for zero-padded year-month-day strings.
  if (!fromDay.empty()) w.add("day >= ?", {fromDay});
  if (!toDay.empty()) w.add("day <= ?", {toDay});
  w.addText("device", f.Device).addText("source", f.Source);
  return w;
}

}  // namespace

Result<std::vector<SessionRow>> listSessions(DashboardDb& db, const DashboardFilter& filter,
                                             const PageCursor& after, int64_t limit) {
  Where w;
  w.addText("device", filter.Device).addText("source", filter.Source);
  if (!filter.Kind.empty()) {
    // The unqualified id in the subquery is the outer dash_sessions row's id.
    w.add("EXISTS (SELECT 1 FROM dash_session_kinds k WHERE k.session_ref = id AND k.kind = ?)",
          {filter.Kind});
  }
  // Active in the range: started before its end and still going after its start.
  if (filter.FromMs != std::numeric_limits<int64_t>::min()) w.add("last_ms >= ?", {filter.FromMs});
  // Overlap test: a session from 100 to 200 with a range of 150 to 300 passes both conditions (200
  // >= 150 and 100 <= 300), so it is kept although it started before the range.
  if (filter.ToMs != std::numeric_limits<int64_t>::max()) w.add("first_ms <= ?", {filter.ToMs});
  if (after.Set) {
    // Row values compare as a whole, so the (last_ms, id) index answers the condition.
    w.add("(last_ms, id) < (?, ?)", {after.Ms, after.ID});
  }
  // The sort order must match the cursor pair and its direction (DESC with <). If a page ended at
  // last_ms 500 and id 7, the next page holds rows with last_ms below 500, or last_ms 500 with id
  // below 7.
  std::string sql = std::string("SELECT ") + kSessionColumns + " FROM dash_sessions" + w.sql() +
                    " ORDER BY last_ms DESC, id DESC LIMIT ?";
  return run<SessionRow>(db, sql, w, readSession, limit);
}

Result<std::optional<SessionRow>> findSession(DashboardDb& db, int64_t id) {
  Where w;
  w.add("id = ?", {id});
  QT_TRY_ASSIGN(auto rows,
                run<SessionRow>(
                    db, std::string("SELECT ") + kSessionColumns + " FROM dash_sessions" + w.sql(),
                    w, readSession));
  // A missing id gives an empty optional, not an error. When rows come back, only the first is
  // used.
  if (rows.empty()) return std::optional<SessionRow>();
  return std::optional<SessionRow>(std::move(rows.front()));
}

Result<std::vector<Count>> sessionKinds(DashboardDb& db, int64_t id) {
  Where w;
  w.add("session_ref = ?", {id});
  return run<Count>(db, "SELECT kind, n FROM dash_session_kinds" + w.sql() + " ORDER BY kind", w,
                    [](const Cells& q) {
                      return Count{q.text(0), q.integer(1)};
                    });
}

Result<std::vector<EventRow>> sessionEvents(DashboardDb& db, int64_t id, const std::string& kind,
                                            const PageCursor& after, int64_t limit) {
  Where w;
  w.add("d.session_ref = ?", {id}).addText("d.kind", kind);
  if (after.Set) {
    // This listing runs oldest first, so the cursor uses > where listEvents, which runs newest
    // first, uses <.
    w.add("(d.ts_ms, d.seq) > (?, ?)", {after.Ms, after.ID});
  }
  std::string sql = kEventSelect + w.sql() + " ORDER BY d.ts_ms, d.seq LIMIT ?";
  return run<EventRow>(db, sql, w, readEvent, limit);
}

Result<std::vector<EventRow>> listEvents(DashboardDb& db, const DashboardFilter& filter,
                                         const PageCursor& after, int64_t limit) {
  Where w;
  w.addText("d.device", filter.Device).addText("d.source", filter.Source);
  w.addText("d.kind", filter.Kind);
  addTimeRange(w, "d.ts_ms", filter);
  if (after.Set) {
    // Descending order, so the next page holds rows strictly before the cursor's (ts_ms, seq).
    w.add("(d.ts_ms, d.seq) < (?, ?)", {after.Ms, after.ID});
  }
  std::string sql = kEventSelect + w.sql() + " ORDER BY d.ts_ms DESC, d.seq DESC LIMIT ?";
  return run<EventRow>(db, sql, w, readEvent, limit);
}

Result<std::vector<DayRow>> dailyTotals(DashboardDb& db, const DashboardFilter& filter,
                                        const std::string& fromDay, const std::string& toDay) {
  Where w = dayWhere(filter, fromDay, toDay);
  // Grouping by day and device merges every dash_daily row of that day and device, whatever its
  // source; source only narrows which rows are summed.
  std::string sql =
      "SELECT day, device, SUM(events), SUM(input_tokens), SUM(output_tokens), "
      "SUM(cache_tokens) FROM dash_daily" +
      w.sql() + " GROUP BY day, device ORDER BY day, device";
  return run<DayRow>(db, sql, w, [](const Cells& q) {
    return DayRow{q.text(0), q.text(1), q.integer(2), q.integer(3), q.integer(4), q.integer(5)};
  });
}

Result<std::vector<Count>> agentMix(DashboardDb& db, const DashboardFilter& filter,
                                    const std::string& fromDay, const std::string& toDay) {
  Where w = dayWhere(filter, fromDay, toDay);
  std::string sql = "SELECT source, SUM(events) FROM dash_daily" + w.sql() +
                    " GROUP BY source ORDER BY SUM(events) DESC, source";
  return run<Count>(db, sql, w, [](const Cells& q) { return Count{q.text(0), q.integer(1)}; });
}

Result<std::vector<FileRow>> topFiles(DashboardDb& db, const DashboardFilter& filter,
                                      const std::string& fromDay, const std::string& toDay,
                                      int64_t limit) {
  Where w = dayWhere(filter, fromDay, toDay);
  std::string sql = "SELECT path, SUM(changes), SUM(added), SUM(removed) FROM dash_file_daily" +
                    w.sql() + " GROUP BY path ORDER BY SUM(changes) DESC, path LIMIT ?";
  return run<FileRow>(
      db, sql, w,
      [](const Cells& q) {
        return FileRow{q.text(0), q.integer(1), q.integer(2), q.integer(3)};
      },
      limit);
}

Result<std::vector<ChainRow>> chainCounts(DashboardDb& db) {
  // Only the rarer statuses are counted in the events table (through its status index);
  // linked is the rest, known from the daily totals without reading a million rows.
  Where rare;
  // The four values fill the four placeholders in this order. Linked is not among them, so no
  // returned row has it and the caller must derive it.
  rare.add("chain_status IN (?, ?, ?, ?)",
           {std::string(kChainNew), std::string(kChainGap), std::string(kChainUnsigned),
            std::string(kChainUnverified)});
  return run<ChainRow>(db,
                       "SELECT device_key, chain_status, COUNT(*) FROM events" + rare.sql() +
                           " GROUP BY device_key, chain_status ORDER BY device_key, chain_status",
                       rare, [](const Cells& q) {
                         return ChainRow{q.text(0), q.text(1), q.integer(2)};
                       });
}

Result<std::vector<Count>> deviceTotals(DashboardDb& db) {
  Where none;
  // An empty Where binds no values, and no limit is passed because the SQL has no LIMIT
  // placeholder.
  return run<Count>(db,
                    "SELECT device, SUM(events) FROM dash_daily GROUP BY device ORDER BY device",
                    none, [](const Cells& q) {
                      return Count{q.text(0), q.integer(1)};
                    });
}

Result<std::vector<GapRow>> chainGaps(DashboardDb& db, int64_t limit) {
  Where w;
  // Newest gaps first, by store sequence rather than by event time.
  w.add("chain_status = ?", {std::string(kChainGap)});
  return run<GapRow>(
      db,
      "SELECT device_key, id, ts, received_at FROM events" + w.sql() + " ORDER BY seq DESC LIMIT ?",
      w,
      [](const Cells& q) {
        return GapRow{q.text(0), q.text(1), q.text(2), q.text(3)};
      },
      limit);
}

Result<std::vector<DeviceRow>> listDevices(DashboardDb& db) {
  Where none;
  // Sessions are grouped per device; MIN and MAX give the earliest start and latest activity over
  // its sessions.
  return run<DeviceRow>(
      db,
      "SELECT device, COUNT(*), SUM(events), MIN(first_ms), MAX(last_ms) "
      "FROM dash_sessions GROUP BY device ORDER BY device",
      none, [](const Cells& q) {
        return DeviceRow{q.text(0), q.integer(1), q.integer(2), q.integer(3), q.integer(4)};
      });
}

}  // namespace qt::server
