#include "runtime/async.hpp"

#include <algorithm>
#include <deque>

namespace vantrel::util {

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Duration limit) {
    std::optional<detail::Captured<void>> outcome = co_await detail::race(std::move(op), limit);
    if (!outcome) {
        co_return false;
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    co_return true;
}

asio::awaitable<void> sleep_for(Duration duration) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// AsyncMutex
//
// Each wait is a Waiter, shared by the queue, the posted resumption and (weakly) the
// cancellation handler in the waiting coroutine's slot. Its phase, guarded by the
// core's mutex, decides who delivers the outcome:
//
//   queued --release--> granted --resumed--> done (gets the lock)
//   queued --cancel---> cancelled --resumed--> done (operation_aborted)
//   granted --cancel--> granted_then_cancelled --resumed--> done (operation_aborted;
//                                                the lock goes on to the next waiter)
//
// "resumed" is a step posted to the waiter's own executor; that is where the
// handler runs. A cancellation that arrives after the lock was handed over but
// before the waiter ran therefore still wins, and the lock it was given is passed
// on instead of being lost.

namespace mutex_impl {

enum class Phase { queued, granted, granted_then_cancelled, cancelled, done };

class MutexWaiter;

}  // namespace mutex_impl

using mutex_impl::MutexWaiter;
using mutex_impl::Phase;

struct detail::AsyncMutexCore {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<MutexWaiter>> queue;

    void enqueue(const std::shared_ptr<MutexWaiter>& waiter);
    void cancel(const std::shared_ptr<MutexWaiter>& waiter);
    void finish(const std::shared_ptr<MutexWaiter>& waiter);
    void release() noexcept;
    // With `mutex` held: the next owner, already marked granted, or nothing when the
    // lock became free.
    std::shared_ptr<MutexWaiter> hand_over_locked();
};

namespace mutex_impl {

class MutexWaiter {
public:
    explicit MutexWaiter(std::shared_ptr<detail::AsyncMutexCore> core) : core_(std::move(core)) {}
    MutexWaiter(const MutexWaiter&) = delete;
    MutexWaiter& operator=(const MutexWaiter&) = delete;

    // A waiter dropped with the lock handed to it but never delivered (its executor
    // shut down first) still gives the lock back. Nobody else can reach it by now,
    // so `phase_` needs no lock here.
    virtual ~MutexWaiter() {
        if (phase_ == Phase::granted || phase_ == Phase::granted_then_cancelled) {
            core_->release();
        }
    }

    // Posts resume() onto the waiting handler's executor.
    virtual void schedule(std::shared_ptr<MutexWaiter> self) = 0;
    // Calls the waiting handler; runs on its executor.
    virtual void deliver(std::error_code error) = 0;

    void resume(const std::shared_ptr<MutexWaiter>& self) { core_->finish(self); }
    [[nodiscard]] detail::AsyncMutexCore& core() const { return *core_; }

    Phase phase_ = Phase::queued;  // guarded by core().mutex

private:
    std::shared_ptr<detail::AsyncMutexCore> core_;
};

}  // namespace mutex_impl

namespace {

template <typename Handler>
class HandlerWaiter final : public MutexWaiter {
public:
    using HandlerExecutor = asio::associated_executor_t<Handler>;
    using TrackedExecutor = std::decay_t<
        typename asio::prefer_result<HandlerExecutor, asio::execution::outstanding_work_t::tracked_t>::type>;

    HandlerWaiter(std::shared_ptr<detail::AsyncMutexCore> core, Handler handler)
        : MutexWaiter(std::move(core)),
          executor_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::in_place, std::move(handler)) {}

    void schedule(std::shared_ptr<MutexWaiter> self) override {
        asio::post(executor_, [self = std::move(self)] { self->resume(self); });
    }

    void deliver(std::error_code error) override {
        Handler handler(std::move(*handler_));
        handler_.reset();
        std::move(handler)(error);
    }

private:
    TrackedExecutor executor_;
    std::optional<Handler> handler_;
};

// Lives in the waiting coroutine's cancellation slot.
struct CancelMutexWait {
    std::weak_ptr<MutexWaiter> waiter;

    void operator()(asio::cancellation_type_t type) const {
        // Leaving the queue has no side effect, so every kind of cancellation is honoured.
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto target = waiter.lock()) {
            target->core().cancel(target);
        }
    }
};

struct InitiateLock {
    std::shared_ptr<detail::AsyncMutexCore> core;

    template <typename Handler>
    void operator()(Handler handler) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<MutexWaiter> waiter = std::make_shared<HandlerWaiter<Handler>>(core, std::move(handler));
        // Before the waiter is queued: from then on it may be resumed on another
        // thread at any moment.
        if (slot.is_connected()) {
            slot.template emplace<CancelMutexWait>(CancelMutexWait{waiter});
        }
        core->enqueue(waiter);
    }
};

}  // namespace

void detail::AsyncMutexCore::enqueue(const std::shared_ptr<MutexWaiter>& waiter) {
    {
        std::lock_guard lock(mutex);
        if (locked) {
            queue.push_back(waiter);
            return;
        }
        locked = true;
        waiter->phase_ = Phase::granted;
    }
    waiter->schedule(waiter);
}

void detail::AsyncMutexCore::cancel(const std::shared_ptr<MutexWaiter>& waiter) {
    {
        std::lock_guard lock(mutex);
        if (waiter->phase_ == Phase::granted) {
            // Its resumption is already on its way and will pass the lock on.
            waiter->phase_ = Phase::granted_then_cancelled;
            return;
        }
        if (waiter->phase_ != Phase::queued) {
            return;
        }
        std::erase(queue, waiter);
        waiter->phase_ = Phase::cancelled;
    }
    waiter->schedule(waiter);
}

void detail::AsyncMutexCore::finish(const std::shared_ptr<MutexWaiter>& waiter) {
    std::error_code error;
    std::shared_ptr<MutexWaiter> next;
    {
        std::lock_guard lock(mutex);
        switch (waiter->phase_) {
            case Phase::granted: break;
            case Phase::granted_then_cancelled:
                error = asio::error::operation_aborted;
                next = hand_over_locked();
                break;
            case Phase::cancelled: error = asio::error::operation_aborted; break;
            case Phase::queued:
            case Phase::done: return;
        }
        waiter->phase_ = Phase::done;
    }
    if (next) {
        next->schedule(next);
    }
    waiter->deliver(error);
}

void detail::AsyncMutexCore::release() noexcept {
    std::shared_ptr<MutexWaiter> next;
    {
        std::lock_guard lock(mutex);
        next = hand_over_locked();
    }
    if (next) {
        next->schedule(next);
    }
}

std::shared_ptr<MutexWaiter> detail::AsyncMutexCore::hand_over_locked() {
    if (queue.empty()) {
        locked = false;
        return nullptr;
    }
    std::shared_ptr<MutexWaiter> next = std::move(queue.front());
    queue.pop_front();
    next->phase_ = Phase::granted;
    return next;
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    InitiateLock initiation{core_};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiation),
                                                                                         asio::use_awaitable);
    co_return Guard(core_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    {
        std::lock_guard lock(core_->mutex);
        // The queue is only ever non-empty while the lock is held, so a free lock
        // means nobody is waiting for it.
        if (core_->locked) {
            return std::nullopt;
        }
        core_->locked = true;
    }
    return Guard(core_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(core_->mutex);
    return core_->locked;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
    if (auto core = std::move(core_)) {
        core->release();
    }
}

}  // namespace vantrel::util
