// Opens one kind of the daemon's databases once a configuration names its
// directory, for the delegate that owns it. The stem of the database's files
// comes from the runtime's configuration: at once when one is held, else
// from the first one that arrives. Every request made before that waits on the
// one stem the first configuration fulfils, so no request is dropped however
// many arrive first. The connector it owns then picks the file and builds the
// database on its own thread (WAL journal, synchronous NORMAL, statement
// tracing exactly when the log's minimum level is Debug), retrying with the
// next file after each failure (logged by the connector), and the request's
// callback runs once, on the I/O thread, with the file's path and the
// database. While another process's lock keeps the file from opening, the
// connector tries it again (core/sqlite.h).
//
// On the main thread only, which runs the I/O loop: engines ask for their
// database while the services are built, before the loop runs, so the loop's
// thread check cannot serve here. shutdown() (or destruction) stops the connector's thread,
// which ends a wait for the configuration or between attempts without any
// callback; requests made afterwards do nothing.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/filesystem/path.hpp>

class tw_runtime_t;
class tw_config_t;

class tw_sqlite_opener_t {
public:
    // The stem of the database's files in a configuration:
    // tw_threats_db_path, tw_quarantine_db_path.
    using stem_t = boost::filesystem::path (*)(const tw_config_t& config);

    tw_sqlite_opener_t(tw_runtime_t& runtime, stem_t stem);
    ~tw_sqlite_opener_t();  // shutdown()
    tw_sqlite_opener_t(const tw_sqlite_opener_t&) = delete;
    tw_sqlite_opener_t& operator=(const tw_sqlite_opener_t&) = delete;

    // Opens a `Database`, constructed from (file path, journal mode, synchronous
    // mode, trace) as the SQLite layer numbers the modes, and calls
    // callback(path text, std::shared_ptr<Database>).
    template <class Database, class Callback>
    void async_open(Callback callback) {
        open([callback = std::move(callback)](const boost::filesystem::path& file, bool trace) {
            auto database = std::make_shared<Database>(file, journal_wal, synchronous_normal, trace);
            return std::function<void()>([callback, file, database] { callback(file.string(), database); });
        });
    }

    void shutdown();

private:
    static constexpr int journal_wal = 4;
    static constexpr int synchronous_normal = 1;

    // Builds the database from the chosen file on the connector's thread and
    // returns what the I/O thread then runs; throws when the file cannot be
    // used.
    using build_t = std::function<std::function<void()>(const boost::filesystem::path& file, bool trace)>;
    void open(build_t build);

    class impl_t;
    std::unique_ptr<impl_t> impl_;
};
