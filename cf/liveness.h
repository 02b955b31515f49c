// The liveness token: how code that calls out of an object (to its owner, a
// delegate, the handlers of a signal) learns, once the call has returned,
// whether the callee ended that object, so that it stops at once instead of
// touching members that may be gone.
//
// An object holds one token (a member, or part of the delegate interface it
// implements) that lives exactly as long as the object. Before a call that
// may end the object the caller takes a `watch`; after the call `alive()`
// says whether the object still exists and has not been ended. `end()` ends
// the object on purpose while it still exists (a stop): every watch, taken
// before or after, reads ended from then on. So a caller stops the same way
// whether the callee stopped the object or let go of its last reference.
// Posted work, timer completions and signal handlers that must do nothing
// once the object is gone or stopped are wrapped with `guard`.
//
// Threads: the token and its watches belong to the one thread that may end
// the object (the I/O thread for every user in this tree); a watch read on
// another thread tells nothing reliable. Copying an object makes another
// object: a copied token is a fresh, live one.
#pragma once

#include <memory>
#include <utility>

class cf_liveness_t {
public:
    class watch_t {
    public:
        // A watch of nothing: reads ended.
        watch_t() = default;
        bool alive() const noexcept { return !token_.expired(); }

    private:
        friend class cf_liveness_t;
        explicit watch_t(const std::shared_ptr<const char>& token) noexcept : token_(token) {}
        std::weak_ptr<const char> token_;
    };

    cf_liveness_t() : token_(std::make_shared<const char>()) {}
    cf_liveness_t(const cf_liveness_t&) : cf_liveness_t() {}
    cf_liveness_t& operator=(const cf_liveness_t&) noexcept { return *this; }
    // Ends every watch.
    ~cf_liveness_t() = default;

    watch_t watch() const noexcept { return watch_t(token_); }
    bool ended() const noexcept { return !token_; }
    // Ends the object while it still exists; for good.
    void end() noexcept { token_.reset(); }

    // `f` wrapped to run only while the object lives and has not been ended.
    template <class F>
    auto guard(F f) const {
        return [watch = watch(), f = std::move(f)](auto&&... args) mutable {
            if (watch.alive()) f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<const char> token_;
};
