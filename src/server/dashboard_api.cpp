/*
 * Answers the dashboard's JSON API. handleDashboardApi parses the query string, and route picks a
 * handler by path. Each handler reads its filters, page limit and cursor, runs queries on the
 * DashboardDb and turns the rows into JSON. Sender-chosen texts are redacted before they appear,
 * and long strings in event payloads are cut. Errors of kind kInvalidArgument become 400 answers
 * carrying their message; any other failure becomes a 500 with a fixed text.
 */
#include "server/dashboard_api.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/redact.h"
#include "platform/clock.h"
#include "server/dashboard_index.h"
#include "server/dashboard_queries.h"

namespace qt::server {
namespace {

// Milliseconds in a day, used to stretch a date-only "to" bound to that day's last millisecond.
constexpr int64_t kDayMs = 86400000;
constexpr int64_t kTopFiles = 15;
constexpr int64_t kGapsShown = 200;

using Params = std::vector<std::pair<std::string, std::string>>;

// Returns the first value given for name. A missing parameter and an empty one both yield the
// empty string, which callers treat as not set.
std::string param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

HttpResponse jsonReply(int status, const json::Value& value) {
  HttpResponse res;
  res.Status = status;
  res.ContentType = "application/json; charset=utf-8";
  auto text = json::write(value);
  // If serializing fails, the client still gets valid JSON: an empty object.
  res.Body = text ? *text + "\n" : std::string("{}\n");
  return res;
}

HttpResponse errorReply(int status, std::string message) {
  return jsonReply(status, json::Value(json::record({{"error", std::move(message)}})));
}

std::optional<int64_t> toInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string timeText(int64_t ms) {
  return platform::formatRFC3339(platform::Time::fromUnixMillis(ms));
}

// Keeps the leading full-date of the RFC 3339 text, for example "2026-12-16" from
// "2026-12-16T08:30:00Z".
std::string dayText(int64_t ms) { return timeText(ms).substr(0, 10); }

// A date ("2026-12-16", the whole day) or an RFC 3339 time.
Result<int64_t> readTime(std::string_view name, const std::string& text, bool endOfDay) {
  // Any ten-character text is taken as a date, so "2026-12-16" becomes midnight UTC. For an end
  // bound, endOfDay adds 86,399,999 ms to reach 23:59:59.999 of that day.
  bool dateOnly = text.size() == 10;
  auto t = platform::parseRFC3339(dateOnly ? text + "T00:00:00Z" : text);
  if (!t) {
    return Error(ErrorKind::kInvalidArgument,
                 fmt::format("bad {}: want a date or an RFC 3339 time", name));
  }
  int64_t ms = t->unixMillis();
  return dateOnly && endOfDay ? ms + kDayMs - 1 : ms;
}

Result<DashboardFilter> readFilter(const Params& p) {
  DashboardFilter f;
  f.Device = param(p, "device");
  f.Source = param(p, "source");
  f.Kind = param(p, "kind");
  // from opens at the start of its day and to closes at the end of its day, so from and to set to
  // one date cover that whole day.
  if (auto from = param(p, "from"); !from.empty()) {
    QT_TRY_ASSIGN(f.FromMs, readTime("from", from, false));
  }
  if (auto to = param(p, "to"); !to.empty()) {
    QT_TRY_ASSIGN(f.ToMs, readTime("to", to, true));
  }
  return f;
}

Result<int64_t> readLimit(const Params& p) {
  std::string text = param(p, "limit");
  if (text.empty()) return kDefaultPageSize;
  auto n = toInt(text);
  // Zero, negatives, text with trailing characters and values above kMaxPageSize are all refused.
  if (!n || *n < 1 || *n > kMaxPageSize) {
    return Error(ErrorKind::kInvalidArgument, fmt::format("bad limit: want 1 to {}", kMaxPageSize));
  }
  return *n;
}

// Cursors are "<milliseconds>_<id>" from the previous page's "next".
Result<PageCursor> readCursor(const Params& p) {
  std::string text = param(p, "cursor");
  if (text.empty()) return PageCursor{};
  // For "1700000000000_42", ms is 1700000000000 and id is 42. Text without an underscore, or with
  // a non-numeric part on either side, is a bad cursor.
  size_t cut = text.find('_');
  auto ms = toInt(std::string_view(text).substr(0, cut));
  auto id = cut == std::string::npos ? std::nullopt : toInt(std::string_view(text).substr(cut + 1));
  if (!ms || !id) return Error(ErrorKind::kInvalidArgument, "bad cursor");
  return PageCursor{true, *ms, *id};
}

json::Value nextCursor(size_t got, int64_t limit, int64_t ms, int64_t id) {
  // A page shorter than the limit is the last one and gets a null next. A full page always offers
  // a cursor, so when the rows end exactly at the limit, the following page comes back empty with
  // a null next.
  if (static_cast<int64_t>(got) < limit) return json::Value();
  return json::Value(fmt::format("{}_{}", ms, id));
}

// Sender-chosen texts outside the payload (ids, kinds, paths) pass the same redaction.
std::string shown(std::string_view text) { return pipeline::redactBytes(text); }

json::Value sessionValue(const SessionRow& s) {
  return json::record({{"id", s.ID},
                       {"device", s.Device},
                       {"source", shown(s.Source)},
                       {"conversation", shown(s.Conversation)},
                       {"first", timeText(s.FirstMs)},
                       {"last", timeText(s.LastMs)},
                       {"events", s.Events},
                       {"prompts", s.Prompts},
                       {"responses", s.Responses},
                       {"commands", s.Commands},
                       {"failedCommands", s.Failures},
                       {"fileDiffs", s.Diffs},
                       {"filesChanged", s.Files},
                       {"inputTokens", s.InputTokens},
                       {"outputTokens", s.OutputTokens},
                       {"cacheTokens", s.CacheTokens}});
}

json::Value eventValue(const EventRow& r) {
  auto parsed = json::parse(r.Body);
  json::Value body = parsed ? std::move(*parsed) : json::Value();
  json::Object o = json::record({{"seq", r.Seq},
                                 {"id", shown(body["id"].asString())},
                                 {"ts", timeText(r.TsMs)},
                                 {"kind", shown(body["kind"].asString())},
                                 {"source", shown(body["source"].asString())},
                                 {"device", r.Device},
                                 {"session", r.SessionID},
                                 {"chain", r.ChainStatus}});
  if (body["actor"].isObject()) {
    o.set("actor", json::record({{"type", shown(body["actor"]["type"].asString())},
                                 {"role", shown(body["actor"]["role"].asString())}}));
  }
  o.set("data", shownEventData(body["data"]));
  return o;
}

template <typename Row, typename Make>
json::Value arrayOf(const std::vector<Row>& rows, Make make) {
  json::Array a;
  for (const auto& r : rows) a.push_back(make(r));
  return a;
}

json::Value eventPage(const std::vector<EventRow>& rows, int64_t limit) {
  // Event pages continue from the timestamp and sequence number of the last row.
  json::Value next = rows.empty()
                         ? json::Value()
                         : nextCursor(rows.size(), limit, rows.back().TsMs, rows.back().Seq);
  return json::record({{"events", arrayOf(rows, eventValue)}, {"next", std::move(next)}});
}

Result<HttpResponse> sessionsRoute(DashboardDb& db, const Params& p) {
  QT_TRY_ASSIGN(DashboardFilter f, readFilter(p));
  QT_TRY_ASSIGN(int64_t limit, readLimit(p));
  QT_TRY_ASSIGN(PageCursor after, readCursor(p));
  QT_TRY_ASSIGN(auto rows, listSessions(db, f, after, limit));
  // Session pages continue from the last row's last-activity time and id instead.
  json::Value next = rows.empty()
                         ? json::Value()
                         : nextCursor(rows.size(), limit, rows.back().LastMs, rows.back().ID);
  return jsonReply(200, json::record({{"sessions", arrayOf(rows, sessionValue)}, {"next", next}}));
}

Result<HttpResponse> sessionRoute(DashboardDb& db, int64_t id) {
  QT_TRY_ASSIGN(auto session, findSession(db, id));
  if (!session) return errorReply(404, "no such session");
  QT_TRY_ASSIGN(auto kinds, sessionKinds(db, id));
  json::Object counts = json::Object::map();
  // Kind names are redacted before they become keys of the counts object.
  for (const auto& k : kinds) counts.set(shown(k.Name), json::Value(k.N));
  return jsonReply(200, json::record({{"session", sessionValue(*session)}, {"kinds", counts}}));
}

Result<HttpResponse> sessionEventsRoute(DashboardDb& db, int64_t id, const Params& p) {
  QT_TRY_ASSIGN(int64_t limit, readLimit(p));
  QT_TRY_ASSIGN(PageCursor after, readCursor(p));
  // The session is looked up only after the paging parameters are checked. A bad limit therefore
  // gives 400 even for an unknown session, and an unknown session gives 404 rather than an empty
  // list.
  QT_TRY_ASSIGN(auto session, findSession(db, id));
  if (!session) return errorReply(404, "no such session");
  QT_TRY_ASSIGN(auto rows, sessionEvents(db, id, param(p, "kind"), after, limit));
  return jsonReply(200, eventPage(rows, limit));
}

Result<HttpResponse> eventsRoute(DashboardDb& db, const Params& p) {
  QT_TRY_ASSIGN(DashboardFilter f, readFilter(p));
  QT_TRY_ASSIGN(int64_t limit, readLimit(p));
  QT_TRY_ASSIGN(PageCursor after, readCursor(p));
  QT_TRY_ASSIGN(auto rows, listEvents(db, f, after, limit));
  return jsonReply(200, eventPage(rows, limit));
}

Result<HttpResponse> teamRoute(DashboardDb& db, const Params& p) {
  QT_TRY_ASSIGN(DashboardFilter f, readFilter(p));
  // The day bounds come from the parsed filter only when the parameter was given, so a missing
  // bound stays empty rather than taking the filter's default.
  std::string from = param(p, "from").empty() ? "" : dayText(f.FromMs);
  std::string to = param(p, "to").empty() ? "" : dayText(f.ToMs);
  QT_TRY_ASSIGN(auto days, dailyTotals(db, f, from, to));
  QT_TRY_ASSIGN(auto agents, agentMix(db, f, from, to));
  QT_TRY_ASSIGN(auto files, topFiles(db, f, from, to, kTopFiles));
  return jsonReply(
      200,
      json::record(
          {{"days", arrayOf(days,
                            [](const DayRow& d) {
                              return json::record({{"day", d.Day},
                                                   {"device", d.Device},
                                                   {"events", d.Events},
                                                   {"inputTokens", d.InputTokens},
                                                   {"outputTokens", d.OutputTokens},
                                                   {"cacheTokens", d.CacheTokens}});
                            })},
           {"agents", arrayOf(agents,
                              [](const Count& c) {
                                return json::record({{"source", shown(c.Name)}, {"events", c.N}});
                              })},
           {"files", arrayOf(files, [](const FileRow& r) {
              return json::record({{"path", shown(r.Path)},
                                   {"changes", r.Changes},
                                   {"linesAdded", r.Added},
                                   {"linesRemoved", r.Removed}});
            })}}));
}

json::Value chainDevices(const std::vector<ChainRow>& rare, const std::vector<Count>& totals) {
  // Counts per chain status for each device label. The map is ordered by label, so the output
  // comes sorted by device.
  std::map<std::string, std::map<std::string, int64_t>> byDevice;
  // Every event of a device starts out counted as linked, and each rarer status row then moves its
  // count from linked to that status. With 100 events and 3 in one other status, linked ends at 97
  // and that status at 3. Totals and rare rows meet only where Name equals deviceLabel of the key.
  for (const auto& t : totals) byDevice[t.Name][std::string(kChainLinked)] = t.N;
  for (const auto& r : rare) {
    auto& counts = byDevice[deviceLabel(r.DeviceKey)];
    counts[r.Status] += r.N;
    counts[std::string(kChainLinked)] -= r.N;
  }
  json::Array out;
  for (auto& [device, counts] : byDevice) {
    json::Object o = json::Object::map();
    for (const auto& [status, n] : counts) {
      // Counts of zero or less are left out, so a device whose events all carry other statuses
      // shows no linked entry.
      if (n > 0) o.set(status, json::Value(n));
    }
    out.push_back(json::record({{"device", device}, {"counts", std::move(o)}}));
  }
  return out;
}

Result<HttpResponse> chainRoute(DashboardDb& db) {
  QT_TRY_ASSIGN(auto rare, chainCounts(db));
  QT_TRY_ASSIGN(auto totals, deviceTotals(db));
  QT_TRY_ASSIGN(auto gaps, chainGaps(db, kGapsShown));
  return jsonReply(200, json::record({{"devices", chainDevices(rare, totals)},
                                      {"gaps", arrayOf(gaps, [](const GapRow& g) {
                                         return json::record({{"device", deviceLabel(g.DeviceKey)},
                                                              {"id", shown(g.ID)},
                                                              {"ts", g.Ts},
                                                              {"receivedAt", g.ReceivedAt}});
                                       })}}));
}

Result<HttpResponse> devicesRoute(DashboardDb& db) {
  QT_TRY_ASSIGN(auto rows, listDevices(db));
  return jsonReply(200, json::record({{"devices", arrayOf(rows, [](const DeviceRow& d) {
                                         return json::record({{"device", d.Device},
                                                              {"sessions", d.Sessions},
                                                              {"events", d.Events},
                                                              {"first", timeText(d.FirstMs)},
                                                              {"last", timeText(d.LastMs)}});
                                       })}}));
}

// "/sessions/<id>" and "/sessions/<id>/events".
Result<HttpResponse> sessionPath(DashboardDb& db, std::string_view rest, const Params& p) {
  size_t slash = rest.find('/');
  // rest is the path after "/api/sessions/". "12" gives the session and "12/events" its events,
  // while "abc" or "12/" give 404.
  auto id = toInt(rest.substr(0, slash));
  if (!id) return errorReply(404, "no such session");
  if (slash == std::string_view::npos) return sessionRoute(db, *id);
  if (rest.substr(slash) == "/events") return sessionEventsRoute(db, *id, p);
  return errorReply(404, "not found");
}

Result<HttpResponse> route(DashboardDb& db, std::string_view path, const Params& p) {
  if (path == "/api/sessions") return sessionsRoute(db, p);
  // 14 is the length of "/api/sessions/".
  if (path.rfind("/api/sessions/", 0) == 0) return sessionPath(db, path.substr(14), p);
  if (path == "/api/events") return eventsRoute(db, p);
  if (path == "/api/team") return teamRoute(db, p);
  if (path == "/api/chain") return chainRoute(db);
  if (path == "/api/devices") return devicesRoute(db);
  return errorReply(404, "not found");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it, so "%2F" gives '/'. "%zz", or a '%'
    // near the end, stays as it is, and '+' stands for a space.
    int hi = i + 2 < text.size() && text[i] == '%' ? hexValue(text[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Cuts at a character boundary so that the shown text stays valid UTF-8.
void cutLong(std::string& s) {
  if (s.size() <= kMaxShownText) return;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a character's lead
  // byte. s[cut] is in range because s is longer than kMaxShownText.
  size_t cut = kMaxShownText;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // more counts every byte dropped, including the bytes of a character split by the limit.
  size_t more = s.size() - cut;
  s.resize(cut);
  s += fmt::format("\n[… {} more bytes not shown]", more);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  Params out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Pairs are split on '&' before decoding, so an encoded "%26" stays inside its value. Empty
    // pairs, as in "a=1&&b=2", are skipped, and a name without '=' gets an empty value.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(percentDecode(pair.substr(0, eq)), percentDecode(value));
  }
  return out;
}

json::Value shownEventData(const json::Value& data) {
  json::Value out = data;
  auto text = json::write(data);
  if (text) {
    std::string redacted = pipeline::redactBytes(*text);
    // Reparsing happens only when redaction changed something. If the redacted text is no longer
    // JSON, the whole payload is replaced by a note rather than shown partly redacted.
    if (redacted != *text) {
      auto reparsed = json::parse(redacted);
      out = reparsed ? std::move(*reparsed)
                     : json::Value(json::record({{"scrubbed",
                                                  "payload withheld: redaction "
                                                  "produced unparseable JSON"}}));
    }
  }
  // A work list rather than recursion: payloads may nest thousands deep.
  std::vector<json::Value*> todo = {&out};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    // Cutting runs after redaction, so the redactor sees strings whole. Only string values are
    // cut; object member names are not.
    if (v->isString() && v->stringValue().size() > kMaxShownText) {
      std::string s(v->stringValue());
      cutLong(s);
      *v = json::Value(std::move(s));
    }
    // Children are pushed only for containers, and no container is resized during the walk, so the
    // stored pointers stay valid.
    if (auto* a = v->asArray())
      for (auto& e : *a) todo.push_back(&e);
    if (auto* o = v->asObject())
      for (auto& m : *o) todo.push_back(&m.second);
  }
  return out;
}

HttpResponse handleDashboardApi(const HttpRequest& request, DashboardDb& db) {
  if (request.Method != "GET") return errorReply(405, "only GET is served here");
  auto res = route(db, request.Path, parseQuery(request.Query));
  if (!res) {
    // Only invalid-argument errors pass their message to the client; other failures, such as a
    // failed query, get a fixed text.
    if (res.error().is(ErrorKind::kInvalidArgument)) return errorReply(400, res.error().message());
    return errorReply(500, "query failed");
  }
  return std::move(*res);
}

}  // namespace qt::server
