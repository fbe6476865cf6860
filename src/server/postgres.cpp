#include "server/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace qt::server {
namespace {

constexpr Oid kByteaOid = 17;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea's text output: "\x" and two hex digits per byte.
std::string decodeByteaHex(std::string_view text) {
  if (text.substr(0, 2) != "\\x") return std::string(text);
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

bool isRetryableState(const char* state) {
  return state != nullptr && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
}

std::string trimmed(const char* message) {
  std::string out = message ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Parameters as libpq wants them: text values NUL-terminated, bytes with their length.
struct ParamArrays {
  explicit ParamArrays(std::span<const PgParam> params) {
    for (const auto& p : params) owned.emplace_back(p.Value);
    for (size_t i = 0; i < params.size(); ++i) {
      values.push_back(owned[i].c_str());
      lengths.push_back(static_cast<int>(owned[i].size()));
      formats.push_back(params[i].Bytes ? 1 : 0);
      types.push_back(params[i].Bytes ? kByteaOid : 0);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
  std::vector<std::string> owned;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
};

}  // namespace

void PgResult::Clearer::operator()(pg_result* result) const { PQclear(result); }

int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }

int PgResult::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

bool PgResult::isBytes(int column) const {
  return result_ && PQftype(result_.get(), column) == kByteaOid;
}

std::string PgResult::text(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  return std::string(value, static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

int64_t PgResult::integer(int row, int column) const {
  std::string value = text(row, column);
  int64_t n = 0;
  std::from_chars(value.data(), value.data() + value.size(), n);
  return n;
}

std::string PgResult::bytes(int row, int column) const { return decodeByteaHex(text(row, column)); }

void PgConnection::Closer::operator()(pg_conn* conn) const { PQfinish(conn); }

Result<PgConnection> PgConnection::connect(const std::string& conninfo) {
  PgConnection c;
  c.conn_.reset(PQconnectdb(conninfo.c_str()));
  if (!c.conn_) return Error(ErrorKind::kIo, "postgres: out of memory");
  if (PQstatus(c.conn_.get()) != CONNECTION_OK) {
    return Error(ErrorKind::kIo, "connect to " + redactConnInfo(conninfo) + ": " +
                                     trimmed(PQerrorMessage(c.conn_.get())));
  }
  // Our messages stay ours; the server's notices ("relation already exists") are not news.
  PQsetNoticeProcessor(
      c.conn_.get(), [](void*, const char*) {}, nullptr);
  return c;
}

Result<PgResult> PgConnection::check(pg_result* raw, std::string_view context) const {
  PgResult result(raw);
  ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  std::string why = raw ? trimmed(PQresultErrorMessage(raw)) : "";
  if (why.empty()) why = trimmed(PQerrorMessage(conn_.get()));
  Error e(ErrorKind::kIo, std::string(context) + ": postgres: " + why);
  if (raw && isRetryableState(PQresultErrorField(raw, PG_DIAG_SQLSTATE))) e.setCode(kPgRetryable);
  return e;
}

Status PgConnection::exec(const std::string& sql) {
  auto r = check(PQexec(conn_.get(), sql.c_str()), "exec");
  if (!r) return r.error();
  return ok();
}

Result<PgResult> PgConnection::query(std::string_view sql, std::span<const PgParam> params) {
  ParamArrays a(params);
  std::string text(sql);
  return check(PQexecParams(conn_.get(), text.c_str(), a.count(), a.types.data(), a.values.data(),
                            a.lengths.data(), a.formats.data(), 0),
               "query");
}

Status PgConnection::prepare(const std::string& name, std::string_view sql) {
  std::string text(sql);
  auto r = check(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr), "prepare " + name);
  if (!r) return r.error();
  return ok();
}

Result<PgResult> PgConnection::run(const std::string& name, std::span<const PgParam> params) {
  ParamArrays a(params);
  return check(PQexecPrepared(conn_.get(), name.c_str(), a.count(), a.values.data(),
                              a.lengths.data(), a.formats.data(), 0),
               name);
}

bool PgConnection::healthy() const { return PQstatus(conn_.get()) == CONNECTION_OK; }

Status PgConnection::reconnect() {
  PQreset(conn_.get());
  if (healthy()) return ok();
  return Error(ErrorKind::kIo, "reconnect: postgres: " + trimmed(PQerrorMessage(conn_.get())));
}

std::string redactConnInfo(std::string_view conninfo) {
  std::string out(conninfo);
  // URI form: scheme://user:password@host...
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t at = out.find('@', start);
    size_t slash = out.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // "password=..." as a URI parameter or a key=value pair.
  for (size_t pos = out.find("password="); pos != std::string::npos;
       pos = out.find("password=", pos + 1)) {
    size_t value = pos + 9;
    size_t end = out.find_first_of("& ", value);
    if (end == std::string::npos) end = out.size();
    out.replace(value, end - value, "***");
  }
  return out;
}

}  // namespace qt::server
