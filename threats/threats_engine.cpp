#include "threats/threats_engine.h"

#include <utility>

tw_threats_engine_t::delegate_t::~delegate_t() = default;

class tw_threats_engine_t::impl_t : public std::enable_shared_from_this<impl_t>,
                                     public tw_threats_store_t::delegate_t {
public:
    impl_t(boost::asio::io_context& io, std::shared_ptr<tw_threats_engine_t::delegate_t> delegate)
        : delegate_(std::move(delegate)), store_(io, *this) {}

    void request_database() {
        delegate_->async_get_database(
            [weak = weak_from_this()](const std::string& path, const std::shared_ptr<tw_threats_data_base_t>& db) {
                auto self = weak.lock();
                if (!self || self->stopping_) return;
                self->database_path_ = path;
                self->store_.use_database(db);
            });
    }

    void on_database_error(const boost::system::error_code&) override {
        if (!stopping_) request_database();
    }

    void shutdown() {
        if (stopping_) return;
        stopping_ = true;
        store_.stop();
        delegate_->shutdown();
    }

    const std::string& database_path() const { return database_path_; }
    tw_threats_store_t& store() { return store_; }

private:
    std::shared_ptr<tw_threats_engine_t::delegate_t> delegate_;
    // The database path handed to clients and vmon.
    std::string database_path_;
    tw_threats_store_t store_;
    bool stopping_ = false;
};

tw_threats_engine_t::tw_threats_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {
    impl_->request_database();
}

tw_threats_engine_t::~tw_threats_engine_t() { shutdown(); }

void tw_threats_engine_t::shutdown() { impl_->shutdown(); }

const std::string& tw_threats_engine_t::database_path() const { return impl_->database_path(); }

tw_threats_store_t& tw_threats_engine_t::store() { return impl_->store(); }
