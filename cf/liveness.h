// The liveness token: how code that calls out of an object, or comes back to
// it later, learns that the object is gone or was stopped, so that it stops
// at once instead of touching members that may be gone.
//
// An object holds one token (a member, or part of the delegate interface it
// implements) that lives exactly as long as the object. Before a call that
// may end the object the caller takes a `watch`; after the call `alive()`
// says whether the object still exists and has not been ended. `end()` ends
// the object on purpose while it still exists (a stop): every watch, taken
// before or after, reads ended from then on. So a caller stops the same way
// whether the callee stopped the object or let go of its last reference.
//
// The rule, one way for each situation:
//  - A call out that may end the caller (to its owner, a delegate, a
//    callback, the handlers of a signal): a `watch` before, `alive()` after,
//    and nothing of the object touched once it reads ended. Only where the
//    rest of the operation must run whatever the call set off (the scan
//    task's end, a flow's or a proxy's steps) does an object owned through
//    shared pointers hold `shared_from_this()` for the operation instead,
//    reading its own state for a stop.
//  - Work that comes back to an object later (posted work, timer
//    completions, hubd's answers, a handler's callback, a worker thread's
//    results): wrapped with `guard`, or carrying a `watch` that it reads on
//    the object's thread before touching the object. An object owned through
//    shared pointers is the exception: its pending work holds it as the house
//    style says (`shared_from_this()`, or a weak reference locked before use)
//    and reads whether it was stopped (`ended()`, or its own state) first.
//  - A link that calls one delegate (a link to another daemon: the engine
//    connector, the nimbusd and gridd links) is kept by its own pending reads
//    and writes, past its owner, and never sees the owner's token. The owner
//    installs itself with `set_delegate(this)` once connected and lets go of
//    the link, when it drops it and in its own destructor, with
//    `cf_drop_link`, which takes the delegate back before it closes the
//    socket; the link reads its delegate pointer before every call.
//  - An object that must let go of itself, or of something whose call may
//    still be on the stack, hands the last reference to `cf_release_later`,
//    which drops it on a later turn of the loop.
//
// Threads: the token and its watches belong to the one thread that may end
// the object (the I/O thread for every user in this tree); a watch read on
// another thread tells nothing reliable. Copying an object makes another
// object: a copied token is a fresh, live one.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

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

// Drops `held` on a later turn of the loop that `executor` (an io_context, an
// executor) runs, never inside the caller. Nothing for an empty pointer.
template <class Executor, class T>
void cf_release_later(Executor&& executor, std::shared_ptr<T> held) {
    if (!held) return;
    boost::asio::post(std::forward<Executor>(executor), [held = std::move(held)]() mutable { held.reset(); });
}

// Lets go of a link that calls its owner as delegate: the delegate taken back
// first, so that nothing reaches the owner any more, not even from a frame
// the link is handling now; then the socket closed (the owner's own close,
// which the link keeps silent) and the owner's reference dropped. On the
// link's thread, or once its loop has ended (an owner that goes with the
// inventory). Nothing for an empty pointer.
template <class Link>
void cf_drop_link(std::shared_ptr<Link>& link) noexcept {
    if (!link) return;
    link->set_delegate(nullptr);
    if (link->socket()) {
        boost::system::error_code ignored;
        link->socket()->close(ignored);
    }
    link.reset();
}
