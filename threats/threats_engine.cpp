#include "threats/threats_engine.h"

#include <utility>

tw_threats_engine_t::delegate_t::~delegate_t() = default;

class tw_threats_engine_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    impl_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> delegate)
        : io_(io), delegate_(std::move(delegate)) {}

    void request_database() {
        delegate_->async_get_database(
            [weak = weak_from_this()](const std::string& path, const std::shared_ptr<tw_threats_data_base_t>& db) {
                auto self = weak.lock();
                if (!self || self->stopping_) return;
                self->database_path_ = path;
                self->database_ = db;
            });
    }

    void shutdown() {
        if (stopping_) return;
        stopping_ = true;
        delegate_->shutdown();
        database_.reset();
    }

    const std::string& database_path() const { return database_path_; }

private:
    boost::asio::io_context& io_;
    std::shared_ptr<delegate_t> delegate_;
    // The database path handed to clients and vmon; empty while none is open.
    std::string database_path_;
    // Held for the threats store, which takes it over on its own thread.
    std::shared_ptr<tw_threats_data_base_t> database_;
    bool stopping_ = false;
};

tw_threats_engine_t::tw_threats_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {
    impl_->request_database();
}

tw_threats_engine_t::~tw_threats_engine_t() { shutdown(); }

void tw_threats_engine_t::shutdown() { impl_->shutdown(); }

const std::string& tw_threats_engine_t::database_path() const { return impl_->database_path(); }
