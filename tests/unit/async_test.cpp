/*
 * Unit tests for the coroutine helpers: with_timeout, run_blocking, AsyncMutex, Cell and Runtime.
 * The fixture suites share one Runtime, created in SetUpTestSuite and destroyed in
 * TearDownTestSuite. They drive coroutines on it either with block_on, which holds the test thread
 * until the result arrives, or with spawn, which returns a std::future. The plain TEST cases build
 * their own runtime, io_context or threads. Trace and OnUnwind record whether a coroutine got past
 * its waiting point and whether its frame was destroyed. ready and eventually cap every wait at
 * kHang, so a hang turns into a failed assertion instead of a stuck binary.
 */
#include "util/async.hpp"
#include "util/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vantrel::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The coroutines below never leave a temporary with a destructor in an expression
// that contains co_await (g++ 12 destroys some of them twice); hence the named steps.

// Far beyond anything these tests need: reaching it means something hangs.
constexpr auto kHang = 5s;

template <typename T>
bool ready(std::future<T>& future) {
    // Returns false if the future is still not ready after kHang, so callers assert on it before
    // calling get(), which would otherwise block forever.
    return future.wait_for(kHang) == std::future_status::ready;
}

template <typename Predicate>
bool eventually(Predicate predicate) {
    // Polls every 200us until the predicate holds or kHang has passed. The predicate runs on the
    // test thread while io threads change state, so the callers only poll atomics or the mutex's
    // own accessors.
    const auto deadline = Clock::now() + kHang;
    while (!predicate()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Sets a flag when the coroutine frame that holds it is destroyed.
struct OnUnwind {
    // Held through a shared_ptr so the test can still read the flag after the frame that set it is
    // gone.
    std::shared_ptr<std::atomic<bool>> flag;
    // Runs both when the coroutine finishes normally and when its frame is destroyed early, so
    // unwound alone does not separate the two; passed_wait does.
    ~OnUnwind() { *flag = true; }
};

// Both flags start false. Coroutines take a Trace by value, and every copy shares the same two
// atomics, so the test's copy sees what the coroutine wrote.
struct Trace {
    std::shared_ptr<std::atomic<bool>> passed_wait = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> unwound = std::make_shared<std::atomic<bool>>(false);
};

// passed_wait is stored only if the sleep completes. A cancelled wait never returns here, so it
// leaves passed_wait false while on_unwind still sets unwound.
asio::awaitable<int> sleep_then_value(Duration wait, int value, Trace trace) {
    OnUnwind on_unwind{trace.unwound};
    co_await sleep_for(wait);
    *trace.passed_wait = true;
    co_return value;
}

asio::awaitable<void> sleep_then_void(Duration wait, Trace trace) {
    OnUnwind on_unwind{trace.unwound};
    co_await sleep_for(wait);
    *trace.passed_wait = true;
}

// Move-only and without a default constructor.
struct Token {
    // The unique_ptr makes Token move-only, and the explicit constructor keeps strings from
    // converting into it silently.
    explicit Token(std::string text) : text(std::make_unique<std::string>(std::move(text))) {}
    std::unique_ptr<std::string> text;
};

asio::awaitable<Token> make_token(std::string text) {
    // Suspends once, so the Token is produced after a real resumption rather than synchronously.
    co_await sleep_for(0ms);
    co_return Token(std::move(text));
}

// Signals when the one live instance is destroyed; a second destruction of a live
// instance would set the promise twice and abort the test binary.
struct Payload {
    // A moved-from shared_ptr is null, so after a move only the new instance still holds on_drop
    // and can signal.
    explicit Payload(std::shared_ptr<std::promise<void>> on_drop) : on_drop(std::move(on_drop)) {}
    Payload(Payload&&) noexcept = default;
    // Deleted move assignment still allows std::optional<Payload>, which only needs move
    // construction here.
    Payload& operator=(Payload&&) = delete;
    ~Payload() {
        if (on_drop) {
            on_drop->set_value();
        }
    }
    std::shared_ptr<std::promise<void>> on_drop;
};

// Turns a creation error into an exception, so a suite never goes on with a null runtime. The
// defaults give 4 io threads and 4 blocking threads.
std::unique_ptr<Runtime> make_runtime(std::size_t io_threads = 4, std::size_t blocking_threads = 4) {
    auto created = Runtime::create(io_threads, blocking_threads);
    if (!created) {
        throw std::runtime_error(created.error().display());
    }
    return std::move(*created);
}

// Each suite shares a runtime with several io threads, so that even a one-core
// machine runs the coroutines concurrently. (One per suite rather than per test:
// starting and joining threads is slow under Wine.)
class AsyncFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_ = make_runtime(); }
    static void TearDownTestSuite() { runtime_.reset(); }

    template <typename T>
    static std::future<T> spawn(asio::awaitable<T> op) {
        // With use_future, an exception thrown by op comes out of the returned future's get() on
        // the test thread.
        return asio::co_spawn(runtime_->executor(), std::move(op), asio::use_future);
    }

    // One static member for every suite derived from AsyncFixture. Each suite creates it anew and
    // resets it at its end.
    static inline std::unique_ptr<Runtime> runtime_;
};

// ---------------------------------------------------------------------------
// with_timeout

class AsyncTimeout : public AsyncFixture {};

TEST_F(AsyncTimeout, TheLimitDecidesBetweenTheResultAndAbandoningTheOperation) {
    struct Case {
        const char* name;
        Duration op_takes;
        Duration limit;
        bool in_time;
    };
    // A 0ms limit is already over when with_timeout starts. A 10s sleep against a 50ms limit must
    // be abandoned long before it finishes.
    const Case cases[] = {
        {"finishes at once", 0ms, 10s, true},
        {"finishes after a wait", 20ms, 10s, true},
        {"sleeps far past the limit", 10s, 50ms, false},
        {"the limit is already over", 10s, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();

        Trace value_trace;
        // The int and the void overloads of with_timeout run once each per case.
        std::optional<int> value = runtime_->block_on(with_timeout(sleep_then_value(c.op_takes, 7, value_trace), c.limit));
        EXPECT_EQ(value.has_value(), c.in_time);
        if (value) {
            EXPECT_EQ(*value, 7);
        }
        // Abandoned means: unwound before with_timeout returned, and nothing after
        // the waiting point ever ran.
        EXPECT_EQ(*value_trace.passed_wait, c.in_time);
        // Checked right after block_on returns, so a timed-out operation must already be destroyed
        // by then, not merely cancelled and left to unwind later.
        EXPECT_TRUE(*value_trace.unwound);

        Trace void_trace;
        bool finished = runtime_->block_on(with_timeout(sleep_then_void(c.op_takes, void_trace), c.limit));
        EXPECT_EQ(finished, c.in_time);
        EXPECT_EQ(*void_trace.passed_wait, c.in_time);
        EXPECT_TRUE(*void_trace.unwound);

        // For the 10s operations, returning within kHang (5s) shows with_timeout did not wait for
        // the operation itself.
        EXPECT_LT(Clock::now() - started, kHang);
    }
}

TEST_F(AsyncTimeout, PassesOnValuesThatAreMoveOnlyAndNotDefaultConstructible) {
    // Token has no default constructor, so with_timeout cannot build a placeholder value and fill
    // it in later.
    std::optional<Token> token = runtime_->block_on(with_timeout(make_token("inside"), 10s));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token->text, "inside");
}

asio::awaitable<int> fail_with(Duration after, std::exception_ptr error) {
    // With 0ms the exception is thrown before the first suspension, which covers failures that
    // happen synchronously.
    if (after > 0ms) {
        co_await sleep_for(after);
    }
    std::rethrow_exception(error);
    co_return 0;
}

asio::awaitable<void> fail_void_with(Duration after, std::exception_ptr error) {
    // Wraps fail_with so the same failures reach the awaitable<void> overload of with_timeout.
    asio::awaitable<int> failing = fail_with(after, std::move(error));
    co_await std::move(failing);
}

TEST_F(AsyncTimeout, AnExceptionFromTheOperationPropagatesInsteadOfCountingAsTimeout) {
    struct Case {
        const char* name;
        Duration after;
        std::exception_ptr error;
        bool aborted;  // the operation's own operation_aborted is still its own failure
    };
    const Case cases[] = {
        {"thrown at once", 0ms, std::make_exception_ptr(std::runtime_error("boom")), false},
        {"thrown after a wait", 10ms, std::make_exception_ptr(std::runtime_error("boom")), false},
        {"its own operation_aborted", 0ms, std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
         true},
    };
    // The limit only bounds how long a wrong implementation makes this test take.
    constexpr auto kLimit = 3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool void_op : {false, true}) {
            SCOPED_TRACE(void_op ? "awaitable<void>" : "awaitable<int>");
            // Reaching ADD_FAILURE means with_timeout swallowed the exception, for example by
            // treating it as a timeout.
            try {
                if (void_op) {
                    (void)runtime_->block_on(with_timeout(fail_void_with(c.after, c.error), kLimit));
                } else {
                    (void)runtime_->block_on(with_timeout(fail_with(c.after, c.error), kLimit));
                }
                ADD_FAILURE() << "with_timeout returned instead of throwing";
            } catch (const asio::system_error& error) {
                EXPECT_TRUE(c.aborted) << error.what();
                // The operation's own operation_aborted must come through unchanged instead of
                // becoming an empty optional.
                EXPECT_EQ(error.code(), asio::error::operation_aborted);
            } catch (const std::runtime_error& error) {
                EXPECT_FALSE(c.aborted);
                EXPECT_STREQ(error.what(), "boom");
            }
        }
    }
}

asio::awaitable<std::size_t> inner_limit_inside_outer_or(Trace trace) {
    using namespace asio::experimental::awaitable_operators;
    // The || operator races the two operations and cancels the loser. The 50ms sleep wins, so the
    // inner with_timeout receives a cancellation from outside while its own 10s limit is far from
    // due.
    auto either = with_timeout(sleep_then_value(10s, 1, std::move(trace)), 10s) || sleep_for(50ms);
    auto winner = co_await std::move(either);
    // Index 1 is the sleep_for branch, index 0 the with_timeout branch.
    co_return winner.index();
}

TEST_F(AsyncTimeout, ACancellationFromOutsideReachesTheOperation) {
    Trace nested;
    std::optional<std::optional<int>> outer =
        runtime_->block_on(with_timeout(with_timeout(sleep_then_value(10s, 1, nested), 10s), 50ms));
    EXPECT_FALSE(outer);
    EXPECT_TRUE(*nested.unwound);
    EXPECT_FALSE(*nested.passed_wait);

    Trace raced;
    EXPECT_EQ(runtime_->block_on(inner_limit_inside_outer_or(raced)), 1u);
    EXPECT_TRUE(*raced.unwound);
    EXPECT_FALSE(*raced.passed_wait);
}

// ---------------------------------------------------------------------------
// run_blocking

class AsyncRunBlocking : public AsyncFixture {};

// work_on_io starts true and work_on_pool false, so a lambda that never runs fails both checks
// below.
struct Placement {
    bool work_on_pool = false;
    bool work_on_io = true;
    bool resumed_on_io = false;
};

// Capturing by reference is fine because block_on keeps the test frame, and with it placement and
// runtime, alive until the coroutine ends.
asio::awaitable<int> blocking_answer(Runtime& runtime, Placement& placement) {
    int answer = co_await run_blocking([&] {
        placement.work_on_pool = runtime.blocking_pool().get_executor().running_in_this_thread();
        placement.work_on_io = runtime.io().get_executor().running_in_this_thread();
        return 42;
    });
    // Read after the await, to check that the coroutine resumed on an io thread and not on the
    // pool thread that ran the work.
    placement.resumed_on_io = runtime.io().get_executor().running_in_this_thread();
    co_return answer;
}

// Covers work returning void, a move-only unique_ptr and the non-default-constructible Token. text
// lives in the coroutine frame, which stays alive across each suspension.
asio::awaitable<std::string> blocking_void_and_move_only() {
    std::string text;
    co_await run_blocking([&text] { text = "void done"; });
    std::unique_ptr<std::string> moved = co_await run_blocking([] { return std::make_unique<std::string>(", moved"); });
    Token token = co_await run_blocking([] { return Token("; token"); });
    co_return text + *moved + *token.text;
}

TEST_F(AsyncRunBlocking, RunsOnThePoolAndResumesOnTheAwaitingExecutor) {
    Placement placement;
    EXPECT_EQ(runtime_->block_on(blocking_answer(*runtime_, placement)), 42);
    EXPECT_TRUE(placement.work_on_pool);
    EXPECT_FALSE(placement.work_on_io);
    EXPECT_TRUE(placement.resumed_on_io);

    EXPECT_EQ(runtime_->block_on(blocking_void_and_move_only()), "void done, moved; token");
}

asio::awaitable<int> blocking_failure() {
    // The explicit int return type gives run_blocking a result type even though the body only
    // throws.
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
}

TEST_F(AsyncRunBlocking, RethrowsWhatTheWorkThrew) {
    try {
        (void)runtime_->block_on(blocking_failure());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk on fire");
    }
}

TEST_F(AsyncRunBlocking, ATimeoutReturnsAtOnceWhileTheWorkRunsToItsEnd) {
    std::promise<void> gate;
    // Shared so that the work lambda can hold its own copy and block on it from the pool thread.
    std::shared_future<void> opened = gate.get_future().share();
    auto dropped = std::make_shared<std::promise<void>>();
    std::future<void> result_dropped = dropped->get_future();
    auto work_finished = std::make_shared<std::atomic<bool>>(false);

    std::future<std::optional<Payload>> waited =
        spawn(with_timeout(run_blocking([opened, dropped, work_finished] {
                               opened.wait();
                               *work_finished = true;
                               return Payload(dropped);
                           }),
                           50ms));
    // The work is still blocked on the gate: only an abandoned wait can return now.
    const bool returned = ready(waited);
    // Checked before the gate opens, so the work is still blocked at this point.
    EXPECT_FALSE(*work_finished);
    // Opened before the assertion, so the work can finish and its Payload can be observed being
    // dropped below.
    gate.set_value();
    ASSERT_TRUE(returned) << "the wait was not abandoned at the limit";
    // The empty optional is the timeout result. The Payload made later is never delivered here.
    EXPECT_FALSE(waited.get());

    // The work went on, and its result was destroyed exactly once, on the pool.
    ASSERT_EQ(result_dropped.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(*work_finished);
}

// Uses a bare io_context and a one-thread pool with the run_blocking overload that takes the pool
// explicitly.
TEST(AsyncRunBlockingPool, UsesTheGivenPoolAndKeepsTheIoContextBusyMeanwhile) {
    asio::io_context io;
    asio::thread_pool pool(1);
    bool on_pool = false;
    int result = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await run_blocking(pool, [&] {
                // The sleep leaves the io_context with no ready handlers while the work runs.
                std::this_thread::sleep_for(20ms);
                on_pool = pool.get_executor().running_in_this_thread();
                return 5;
            });
        },
        asio::detached);
    // run() returns when nothing is left to do; a pending wait must count as work.
    io.run();
    // result is written from inside io.run() on this same thread, so reading it afterwards needs
    // no synchronisation.
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(on_pool);
}

// ---------------------------------------------------------------------------
// AsyncMutex

class AsyncMutexTest : public AsyncFixture {};

asio::awaitable<void> take_and_record(AsyncMutex& mutex, int id, Cell<std::vector<int>>& order) {
    // The guard lives until the coroutine ends, so the push happens while the lock is held, and
    // order records the order in which the lock was granted.
    AsyncMutex::Guard guard = co_await mutex.lock();
    order.update([id](std::vector<int>& ids) { ids.push_back(id); });
}

asio::awaitable<bool> take_within(AsyncMutex& mutex, Duration patience, int id, Cell<std::vector<int>>& order) {
    // An empty optional means patience ran out before the lock was granted. An engaged guard is
    // released when the coroutine ends.
    asio::awaitable<std::optional<AsyncMutex::Guard>> limited = with_timeout(mutex.lock(), patience);
    std::optional<AsyncMutex::Guard> guard = co_await std::move(limited);
    if (guard) {
        order.update([id](std::vector<int>& ids) { ids.push_back(id); });
    }
    co_return guard.has_value();
}

TEST_F(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
    AsyncMutex mutex;
    Cell<std::vector<int>> order;
    // Engaged only if the lock was free. The test holds it so that every waiter has to queue.
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    constexpr int kWaiters = 6;
    std::vector<std::future<void>> waiters;
    for (int id = 0; id < kWaiters; ++id) {
        waiters.push_back(spawn(take_and_record(mutex, id, order)));
        // Each waiter is queued before the next one is spawned, so arrival order equals id order
        // even with several io threads.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(id + 1); }));
    }
    EXPECT_FALSE(mutex.try_lock()) << "try_lock overtook the queue";

    // Destroying the guard releases the lock, and each waiter's release then grants it to the next
    // in turn.
    holder.reset();
    for (auto& waiter : waiters) {
        ASSERT_TRUE(ready(waiter));
        waiter.get();
    }
    std::vector<int> expected(kWaiters);
    // Fills 0 through 5, the ids in the order they arrived.
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order.get(), expected);
    EXPECT_FALSE(mutex.is_locked());
}

asio::awaitable<void> hold_until(AsyncMutex& mutex, std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> owned) {
    // Holds the lock while blocked on the pool, so no io thread is tied up. owned shows the lock
    // was taken.
    AsyncMutex::Guard guard = co_await mutex.lock();
    *owned = true;
    asio::awaitable<void> blocked = run_blocking([gate = std::move(gate)] { gate.wait(); });
    co_await std::move(blocked);
}

TEST_F(AsyncMutexTest, ReleaseHandsTheLockToTheFirstWaiterWithoutAGap) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    std::promise<void> gate;
    auto owned = std::make_shared<std::atomic<bool>>(false);
    std::future<void> waiter = spawn(hold_until(mutex, gate.get_future().share(), owned));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));

    // Unlocks through the guard directly. From this release on, the single queued waiter is the
    // owner.
    holder->unlock();
    // The waiter owns the lock from the release on, whether or not it has run yet.
    const bool overtaken = mutex.try_lock().has_value();
    // The gate opens only after the waiter owns the lock, so the try_lock above was racing a real
    // hand-over.
    EXPECT_TRUE(eventually([&] { return owned->load(); }));
    gate.set_value();
    EXPECT_FALSE(overtaken) << "a newcomer got the lock between the release and the waiter";
    ASSERT_TRUE(ready(waiter));
    waiter.get();
    // With the waiter done, the lock is free again. The temporary guard gives it back at once.
    EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> add_slowly(AsyncMutex& mutex, int rounds, int& counter, std::atomic<int>& inside, std::atomic<int>& overlaps) {
    for (int i = 0; i < rounds; ++i) {
        AsyncMutex::Guard guard = co_await mutex.lock();
        // fetch_add returns the earlier count, so any nonzero value means another coroutine held
        // the lock at the same time.
        if (inside.fetch_add(1) != 0) {
            ++overlaps;
        }
        // counter is a plain int read before the suspension and written after it. If the lock let
        // another task in between, updates would be lost and the total would fall short.
        const int seen = counter;
        // Give the other io threads every chance to run in between.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        counter = seen + 1;
        inside.fetch_sub(1);
    }
}

TEST_F(AsyncMutexTest, IsExclusiveAcrossIoThreadsAndAwaits) {
    AsyncMutex mutex;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int kTasks = 8;
    constexpr int kRounds = 50;
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(spawn(add_slowly(mutex, kRounds, counter, inside, overlaps)));
    }
    for (auto& task : tasks) {
        ASSERT_TRUE(ready(task));
        task.get();
    }
    // 8 tasks times 50 rounds gives 400 increments.
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndLaterWaitersStillGetTheLock) {
    AsyncMutex mutex;
    Cell<std::vector<int>> order;
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    // The impatient waiter gives up after 30ms. The patient one queues behind it.
    std::future<bool> impatient = spawn(take_within(mutex, 30ms, 1, order));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    std::future<void> patient = spawn(take_and_record(mutex, 2, order));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

    ASSERT_TRUE(ready(impatient));
    EXPECT_FALSE(impatient.get());
    // The queue drops from 2 to 1, so the timed-out waiter removed itself.
    EXPECT_EQ(mutex.waiting(), 1u);

    holder.reset();
    ASSERT_TRUE(ready(patient));
    patient.get();
    // Only the patient waiter recorded, so the lock never went to the one that gave up.
    EXPECT_EQ(order.get(), std::vector<int>{2});
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncMutexTest, ACancellationAfterTheHandOverPassesTheLockOn) {
    AsyncMutex mutex;
    Cell<std::vector<int>> order;
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    // The first waiter runs on a strand the test can hold up, and is cancelled
    // through a signal the test emits.
    auto strand = asio::make_strand(runtime_->executor());
    asio::cancellation_signal cancel;
    // Binding cancel's slot to the spawned coroutine lets emit below reach the lock await inside
    // it.
    std::future<void> first = asio::co_spawn(strand, take_and_record(mutex, 1, order),
                                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    std::future<void> second = spawn(take_and_record(mutex, 2, order));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

    std::promise<void> strand_held;
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    // Occupies the strand until unblock is set. strand_held confirms the lambda is actually
    // running.
    asio::post(strand, [&strand_held, unblocked] {
        strand_held.set_value();
        unblocked.wait();
    });
    ASSERT_EQ(strand_held.get_future().wait_for(kHang), std::future_status::ready);

    // The lock goes to the first waiter, whose resumption now queues behind the
    // blocked strand; the cancellation comes before it can run. The first waiter is
    // suspended and its strand busy, so nothing else touches its slot meanwhile.
    holder.reset();
    // The count falls as soon as the lock is released, so the first waiter has been granted the
    // lock before it ever runs.
    EXPECT_EQ(mutex.waiting(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    unblock.set_value();

    ASSERT_TRUE(ready(first));
    try {
        // The cancelled waiter must fail with operation_aborted, and it never records its id.
        first.get();
        ADD_FAILURE() << "the cancelled waiter got the lock";
    } catch (const asio::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    // Ready only if the lock granted to the cancelled waiter was passed on to the second one.
    ASSERT_TRUE(ready(second)) << "the lock handed to the cancelled waiter was lost";
    second.get();
    EXPECT_EQ(order.get(), std::vector<int>{2});
    EXPECT_TRUE(eventually([&] { return !mutex.is_locked(); }));
}

// The guard is taken by value, so this coroutine owns the lock and releases it after hold.
asio::awaitable<void> release_after(AsyncMutex::Guard guard, Duration hold) {
    co_await sleep_for(hold);
    guard.unlock();
}

asio::awaitable<bool> lock_with_limit(AsyncMutex& mutex, Duration patience) {
    // Any guard received is destroyed when the coroutine returns, so a granted lock is given back
    // at once.
    asio::awaitable<std::optional<AsyncMutex::Guard>> limited = with_timeout(mutex.lock(), patience);
    std::optional<AsyncMutex::Guard> got = co_await std::move(limited);
    co_return got.has_value();
}

TEST_F(AsyncMutexTest, HandOversRacingCancellationsNeverLoseTheLock) {
    // Each round, a holder's release and the limits of a few impatient waiters fall
    // due at about the same moment on different io threads, so the lock is handed
    // to waiters at the very moment their wait is being cancelled, in every order.
    const Duration holds[] = {0ms, 0ms, 1ms};
    // Waiter i of a round uses limits[(round + i) % 5] and the holder uses holds[round % 3]. Round
    // 4, for example, gives the waiters 2ms, 0ms and 0ms, and the holder releases after 0ms.
    const Duration limits[] = {0ms, 0ms, 1ms, 0ms, 2ms};
    constexpr int kRounds = 200;
    constexpr std::size_t kWaiters = 3;
    AsyncMutex mutex;
    int granted = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Must succeed, which shows the previous round left the lock free.
        std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
        ASSERT_TRUE(holder) << "lock lost before round " << round;
        std::vector<std::future<bool>> waiters;
        for (std::size_t i = 0; i < kWaiters; ++i) {
            waiters.push_back(spawn(lock_with_limit(mutex, limits[(round + i) % std::size(limits)])));
        }
        // Released from an io thread while the waiters' limits fall due.
        asio::co_spawn(runtime_->executor(), release_after(std::move(*holder), holds[round % std::size(holds)]),
                       asio::detached);
        for (auto& waiter : waiters) {
            ASSERT_TRUE(ready(waiter)) << "round " << round;
            // Not asserted, because which waits win depends on timing. It is only reported as a
            // test property.
            granted += waiter.get() ? 1 : 0;
        }
        // After every waiter has finished, the lock must end up free with an empty queue, whatever
        // order things happened in.
        ASSERT_TRUE(eventually([&] { return !mutex.is_locked(); })) << "lock lost in round " << round;
        ASSERT_EQ(mutex.waiting(), 0u) << "round " << round;
    }
    RecordProperty("waits_that_got_the_lock", granted);
}

// ---------------------------------------------------------------------------
// Cell

TEST(AsyncCell, UpdatesFromManyThreadsAreNeverLost) {
    // 8 threads push 500 distinct values each, t * 500 + i. Sorted, the 4000 values must be
    // exactly 0 to 3999, with nothing lost or duplicated. The get calls run reads alongside the
    // updates.
    Cell<std::vector<int>> cell;
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cell, t] {
            for (int i = 0; i < kEach; ++i) {
                cell.update([&](std::vector<int>& values) { values.push_back(t * kEach + i); });
                (void)cell.get();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<int> values = cell.get();
    std::sort(values.begin(), values.end());
    std::vector<int> expected(kThreads * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(values, expected);
}

TEST(AsyncCell, GetIsASnapshotAndUpdateReturnsTheChangesResult) {
    Cell<std::string> cell("first");
    // get returns a copy, so a later set does not change it.
    const std::string snapshot = cell.get();
    cell.set("second");
    EXPECT_EQ(snapshot, "first");
    const std::size_t length = cell.update([](std::string& text) {
        text += "!";
        return text.size();
    });
    // "second!" is 7 characters. update returns whatever its function returned.
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(cell.get(), "second!");
    static_assert(!std::is_copy_constructible_v<Cell<int>>);
}

// ---------------------------------------------------------------------------
// Runtime

asio::awaitable<int> answer() {
    co_await sleep_for(1ms);
    co_return 42;
}

asio::awaitable<bool> runs_on_io_thread(Runtime& runtime) {
    co_return runtime.io().get_executor().running_in_this_thread();
}

asio::awaitable<void> fails() {
    co_await sleep_for(0ms);
    throw std::runtime_error("main failed");
}

TEST(Runtime, CreateSizesItselfFromTheProcessorsAndBlockOnReturnsValues) {
    auto created = Runtime::create();
    ASSERT_TRUE(created);
    Runtime& runtime = **created;
    EXPECT_GE(runtime.io_thread_count(), 1u);
    // hardware_concurrency may report 0, hence the floor of 1.
    EXPECT_EQ(runtime.io_thread_count(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_GE(runtime.blocking_thread_count(), 4u);
    EXPECT_GE(runtime.blocking_thread_count(), runtime.io_thread_count());

    EXPECT_EQ(runtime.block_on(answer()), 42);
    EXPECT_TRUE(runtime.block_on(runs_on_io_thread(runtime)));
    EXPECT_EQ(*runtime.block_on(make_token("moved out")).text, "moved out");
    // Checks that block_on also accepts an awaitable<void>.
    runtime.block_on(sleep_for(0ms));
}

TEST(Runtime, BlockOnRethrowsTheFailureOfMain) {
    auto runtime = make_runtime(1, 1);
    EXPECT_THROW(runtime->block_on(fails()), std::runtime_error);
    // And the runtime goes on serving.
    EXPECT_EQ(runtime->block_on(answer()), 42);
}

// Runs on an io thread of the runtime. A nested block_on is expected to throw logic_error rather
// than wait on its own threads.
asio::awaitable<bool> block_on_from_inside(Runtime& runtime) {
    try {
        (void)runtime.block_on(answer());
    } catch (const std::logic_error&) {
        co_return true;
    }
    co_return false;
}

TEST(Runtime, BlockOnFromOneOfItsOwnThreadsIsRefused) {
    auto runtime = make_runtime(1, 1);
    EXPECT_TRUE(runtime->block_on(block_on_from_inside(*runtime)));
}

TEST(Runtime, AnIoThreadSurvivesAHandlerThatThrows) {
    auto runtime = make_runtime(1, 1);
    // With a single io thread, answer can complete only if that thread outlived the throwing
    // handler.
    asio::post(runtime->io(), [] { throw std::runtime_error("stray handler failure"); });
    EXPECT_EQ(runtime->block_on(answer()), 42);
}

TEST(Runtime, PublishesItsBlockingPoolWhileItLives) {
    // Recorded so the test can check that the previous pool, whatever it is, is published again
    // once both runtimes are gone.
    asio::thread_pool* const before = current_blocking_pool();
    {
        auto outer = make_runtime(1, 1);
        EXPECT_EQ(current_blocking_pool(), &outer->blocking_pool());
        {
            auto inner = make_runtime(1, 1);
            // The innermost live runtime is published, and destroying it brings back the outer
            // one, like a stack.
            EXPECT_EQ(current_blocking_pool(), &inner->blocking_pool());
        }
        EXPECT_EQ(current_blocking_pool(), &outer->blocking_pool());
    }
    EXPECT_EQ(current_blocking_pool(), before);
}

asio::awaitable<void> long_task(std::shared_ptr<std::promise<void>> started, Trace trace) {
    OnUnwind on_unwind{trace.unwound};
    // Set before suspending, so the test knows the frame exists before destroying the runtime.
    started->set_value();
    co_await sleep_for(10s);
    *trace.passed_wait = true;
}

TEST(Runtime, DestructionAbandonsDetachedTasks) {
    Trace trace;
    auto started = std::make_shared<std::promise<void>>();
    auto runtime = make_runtime(2, 2);
    asio::co_spawn(runtime->executor(), long_task(started, trace), asio::detached);
    ASSERT_EQ(started->get_future().wait_for(kHang), std::future_status::ready);

    const auto stopping = Clock::now();
    // Must return well within kHang even though the task sleeps for 10s. The frame is destroyed
    // without getting past its wait.
    runtime.reset();
    EXPECT_LT(Clock::now() - stopping, kHang);
    EXPECT_FALSE(*trace.passed_wait);
    EXPECT_TRUE(*trace.unwound);
}

}  // namespace
}  // namespace vantrel::util
