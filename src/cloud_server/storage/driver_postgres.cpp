// The PostgreSQL driver (libpq): each statement is prepared once per connection with its `?`
// placeholders rewritten to `$1..$n`, and every value is sent as a bound parameter, never as
// part of the SQL text. A connection that broke is dropped by the pool and replaced on demand.
#include <libpq-fe.h>

#include <fmt/format.h>

#include <unordered_map>

#include "cloud_server/storage/driver.h"
#include "cloud_server/storage/pool.h"

namespace hw::cloud_server::sql {

// "a = ? AND b = '?'" -> "a = $1 AND b = '?'": placeholders outside quoted text and identifiers.
std::string numbered_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

constexpr const char* CONNECT_TIMEOUT_SECONDS = "10";

void ignore_notice(void*, const char*) {}

class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() {
    if (r_) PQclear(r_);
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& url) {
    // Bounds on a database that stops answering: the connect, each statement, and a peer gone
    // silent (TCP keepalives and the user time-out), so that a request fails with a 503 instead of
    // holding its thread for ever. They come before the URL, so that a URL naming its own wins.
    const char* keys[] = {"connect_timeout", "application_name", "options", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    const char* values[] = {CONNECT_TIMEOUT_SECONDS, "hourwarden-cloud", "-c statement_timeout=30000", "1", "30",
                            "10", "3", "30000", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
      if (conn_) PQfinish(conn_);
      conn_ = nullptr;
      throw StorageError("PostgreSQL: cannot connect: " + trimmed(why));
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  }
  ~PgConnection() override {
    if (conn_) PQfinish(conn_);
  }

  Rows query(std::string_view sql, const Params& params) override {
    PgResult r(run(sql, params));
    Rows rows;
    const int n = PQntuples(r.get());
    const int cols = PQnfields(r.get());
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
      Row row;
      row.values.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r.get(), i, c)) {
          row.values.emplace_back(nullptr);
        } else {
          row.values.emplace_back(std::string(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::int64_t exec(std::string_view sql, const Params& params) override {
    PgResult r(run(sql, params));
    const char* changed = PQcmdTuples(r.get());
    return (changed && *changed) ? std::stoll(changed) : 0;
  }

  void begin() override { plain("BEGIN"); }
  void commit() override { plain("COMMIT"); }
  void rollback() noexcept override {
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      PGresult* r = PQexec(conn_, "ROLLBACK");
      if (r) PQclear(r);
    }
  }
  bool ok() const override {
    return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  [[noreturn]] void fail(std::string_view sql, PGresult* r) const {
    std::string why = r ? PQresultErrorMessage(r) : "";
    if (why.empty()) why = PQerrorMessage(conn_);
    throw StorageError(fmt::format("PostgreSQL: {} (in: {:.60})", trimmed(why), sql));
  }

  void plain(const char* sql) {
    PgResult r(PQexec(conn_, sql));
    if (!r.get() || PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail(sql, r.get());
  }

  PGresult* run(std::string_view sql, const Params& params) {
    auto it = prepared_.find(std::string(sql));
    if (it == prepared_.end()) {
      const std::string name = "s" + std::to_string(prepared_.size());
      const std::string text = numbered_placeholders(sql);
      PgResult r(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
      if (!r.get() || PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail(sql, r.get());
      it = prepared_.emplace(std::string(sql), name).first;
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> ptrs(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        ptrs[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        ptrs[i] = s->c_str();
      }
    }
    PGresult* r = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), ptrs.data(), nullptr,
                                 nullptr, 0);
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      try {
        fail(sql, r);
      } catch (...) {
        if (r) PQclear(r);
        throw;
      }
    }
    return r;
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;
};

class PgDriver final : public Driver {
 public:
  PgDriver(std::string url, int pool_size)
      : url_(std::move(url)), pool_(pool_size, [this] { return std::make_unique<PgConnection>(url_); }) {}
  Backend backend() const override { return Backend::postgres; }
  Lease acquire() override { return Lease(this, pool_.take()); }
  std::unique_ptr<Connection> connect_dedicated() override { return std::make_unique<PgConnection>(url_); }
  void release(std::unique_ptr<Connection> conn) noexcept override {
    if (conn) conn->rollback();
    pool_.give_back(std::move(conn));
  }

 private:
  std::string url_;
  Pool pool_;
};

}  // namespace

std::unique_ptr<Driver> make_postgres_driver(const std::string& url, int pool_size) {
  return std::make_unique<PgDriver>(url, pool_size);
}

}  // namespace hw::cloud_server::sql
