/*
 * Wraps a one-shot callback in the stepwise look interface: the first go charges the budget and
 * reports the look decided, and take hands out the stat. The factories choose whether the callback
 * runs in go or is left for take.
 */
#include "quarantine/qdir_look.h"

#include <algorithm>
#include <utility>

#include "core/path_walk.h"

tw_qdir_look_t::~tw_qdir_look_t() = default;
tw_qdir_entries_t::~tw_qdir_entries_t() = default;

namespace {

class at_once_t : public tw_qdir_look_t {
public:
    enum class when_t { go, take };

    at_once_t(const boost::filesystem::path& path, bool asker_walks, when_t when, tw_qdir_look_fn_t look)
        : path_elements_(tw_walk_path_elements(path)),
          asker_walks_(asker_walks),
          when_(when),
          look_(std::move(look)) {}

    bool go(std::size_t& budget) override {
        if (!charged_) {
            charged_ = true;
            // The callback runs before the charge because it may set elements, which the next line
            // reads. Emptying look_ first keeps take from running it again.
            if (when_ == when_t::go) stat_ = std::exchange(look_, nullptr)(*this);
            // Clamped so that the unsigned budget cannot wrap: 3 left and 5 elements gives 0.
            budget -= std::min(budget, asker_walks_ ? elements : path_elements_);
        }
        return true;
    }
    vx::FileStat take() override {
        if (look_) stat_ = std::exchange(look_, nullptr)(*this);
        return std::exchange(stat_, vx::FileStat());
    }

private:
    std::size_t path_elements_;
    bool asker_walks_;
    when_t when_;
    bool charged_ = false;
    tw_qdir_look_fn_t look_;
    vx::FileStat stat_;
};

}  // namespace

std::unique_ptr<tw_qdir_look_t> tw_qdir_find_at_once(const boost::filesystem::path& written, bool asker_walks,
                                                     tw_qdir_look_fn_t look) {
    return std::make_unique<at_once_t>(written, asker_walks, at_once_t::when_t::go, std::move(look));
}

std::unique_ptr<tw_qdir_look_t> tw_qdir_adopt_at_once(const boost::filesystem::path& path, tw_qdir_look_fn_t look) {
    return std::make_unique<at_once_t>(path, false, at_once_t::when_t::take, std::move(look));
}
