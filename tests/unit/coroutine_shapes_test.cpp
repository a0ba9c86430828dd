// Which co_await shapes g++ 12 (Debian's 12.2, native and mingw alike) compiles wrong,
// at every optimisation level from -O0 to -O3. Two faults, nothing else:
//
// 1. Aggregate initialisation in a full-expression that contains co_await. Every
//    member with a destructor is destroyed once more than it was constructed: a
//    double free for a string or a unique_ptr, a use after free for a shared_ptr.
//    It takes any aggregate initialisation, not only the awaited call's argument:
//      co_await f(Agg{a, b});  co_await f({a, b});  co_await f(Agg(a, b));
//      co_await async_initiate<...>(Init{executor, ...}, use_awaitable);
//      int n = g(Agg{a, b}) + co_await f();       // a sibling of the await
//      Agg v{a, co_await f()};                     // a variable, no temporary at all
//      co_await f([p] { ... });  co_await [p]() -> awaitable<int> { ... }();
//    A lambda closure is initialised like an aggregate, so a lambda capturing by
//    value anything with a destructor is the same case; `[&]` captures nothing to
//    destroy. A class with a constructor (std::string, asio::awaitable, Result) and
//    an aggregate returned by a function call are fine.
//    Safe form: initialise the aggregate or lambda in a statement of its own, then
//    `co_await f(std::move(value))`.
//
// 2. co_await in the condition of if, while, do, for or switch, in a function or
//    member function coroutine (lambdas are spared) that declares no local variable
//    anywhere in its body (parameters do not count): the body and the ramp disagree
//    about where the frame is (8 bytes apart), so it crashes or corrupts memory
//    whichever branch runs, e.g.
//      awaitable<int> f() { if (co_await ready()) co_return 1; co_return 0; }
//    Safe form: `bool ok = co_await ready(); if (ok) ...`.
//
// Every other shape is compiled right: co_await on a plain call, temporaries of
// class types passed by value or const reference, `T v = co_await f(x)`,
// `co_return co_await f(x)`, co_await in a call's arguments, a sum or a ternary,
// `co_await (a() || b())`, and `co_await [&]() -> awaitable<T> { ... }()`.
//
// The DISABLED_ tests keep the faulty forms; under g++ 12 they fail (the condition
// one kills the process), run them with
//   --gtest_also_run_disabled_tests --gtest_filter='CoroutineShapes.DISABLED_*'

#include <set>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

struct Ledger {
    int constructed = 0;
    int destroyed = 0;
    int stray = 0;  // destructions of an object that was not alive
    std::set<const void*> alive;
};
Ledger ledger;

class Probe {
public:
    explicit Probe(int initial) : value(initial) { enter(); }
    Probe(const Probe& other) : value(other.value) { enter(); }
    Probe& operator=(const Probe&) = default;
    ~Probe() {
        if (ledger.alive.erase(this) == 0) {
            ++ledger.stray;
        }
        ++ledger.destroyed;
    }

    int value;

private:
    void enter() {
        ++ledger.constructed;
        ledger.alive.insert(this);
    }
};

struct Aggregate {
    Probe probe;
    int extra;
};

class Constructed {
public:
    Constructed(Probe given, int more) : probe(std::move(given)), extra(more) {}
    Probe probe;
    int extra;
};

// An initiation as async_initiate takes it, brace-initialised in the faulty form.
struct Initiate {
    asio::any_io_executor executor;
    Probe probe;

    template <typename Handler>
    void operator()(Handler handler) const {
        asio::post(executor,
                   [handler = std::move(handler), value = probe.value]() mutable { std::move(handler)(value); });
    }
};

// Every awaited call really suspends, so temporaries live across a suspension.
awaitable<void> next_turn() {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

awaitable<int> read(Probe probe) {
    co_await next_turn();
    co_return probe.value;
}
awaitable<int> read_ref(const Probe& probe) {
    co_await next_turn();
    co_return probe.value;
}
awaitable<int> read_aggregate(Aggregate aggregate) {
    co_await next_turn();
    co_return aggregate.probe.value + aggregate.extra;
}
awaitable<int> read_constructed(Constructed constructed) {
    co_await next_turn();
    co_return constructed.probe.value + constructed.extra;
}
template <typename F>
awaitable<int> call(F function) {
    co_await next_turn();
    co_return function();
}
awaitable<bool> yes() {
    co_await next_turn();
    co_return true;
}
int plus_one(int value) { return value + 1; }

// Free functions, not lambdas: a lambda's body always carries the frame right.
awaitable<int> named_condition() {
    bool ready = co_await yes();
    if (ready) {
        co_return 1;
    }
    co_return 0;
}
awaitable<int> await_in_condition() {
    if (co_await yes()) {
        co_return 1;
    }
    co_return 0;
}

awaitable<int> with_initiation(Initiate initiation) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

struct Shape {
    const char* name;
    awaitable<int> (*run)();
    int expected;
};

int run_to_end(const Shape& shape) {
    ledger = Ledger{};
    asio::io_context io;
    int result = -1;
    asio::co_spawn(io, shape.run(), [&](std::exception_ptr error, int value) {
        if (!error) {
            result = value;
        }
    });
    io.run();
    return result;
}

void expect_each_object_destroyed_once(const std::initializer_list<Shape>& shapes) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        EXPECT_EQ(run_to_end(shape), shape.expected);
        EXPECT_EQ(ledger.stray, 0);
        EXPECT_EQ(ledger.destroyed, ledger.constructed);
        EXPECT_TRUE(ledger.alive.empty());
    }
}

TEST(CoroutineShapes, PlainAwaitsOfClassTemporariesAreCompiledRight) {
    expect_each_object_destroyed_once({
        {"by value", []() -> awaitable<int> { co_return co_await read(Probe{4}); }, 4},
        {"by const reference", []() -> awaitable<int> { co_return co_await read_ref(Probe{4}); }, 4},
        {"class with a constructor, braced",
         []() -> awaitable<int> {
             co_return co_await read_constructed(Constructed{Probe{1}, 2});
         },
         3},
        {"in a call's arguments", []() -> awaitable<int> { co_return plus_one(co_await read(Probe{1})); }, 2},
        {"in a ternary",
         []() -> awaitable<int> { co_return ledger.constructed >= 0 ? co_await read(Probe{1}) : Probe{2}.value; }, 1},
        {"awaitable operators",
         []() -> awaitable<int> {
             std::variant<int, int> first = co_await (read(Probe{1}) || read(Probe{2}));
             co_return std::visit([](int value) { return value; }, first);
         },
         1},
        {"lambda capturing by reference, invoked in place",
         []() -> awaitable<int> {
             Probe probe{3};
             co_return co_await [&]() -> awaitable<int> { co_return co_await read_ref(probe); }();
         },
         3},
    });
}

TEST(CoroutineShapes, AggregatesAndCapturingLambdasInitialisedBeforeTheAwait) {
    expect_each_object_destroyed_once({
        {"aggregate argument",
         []() -> awaitable<int> {
             Aggregate aggregate{Probe{1}, 2};
             co_return co_await read_aggregate(std::move(aggregate));
         },
         3},
        {"async_initiate's initiation",
         []() -> awaitable<int> {
             asio::any_io_executor executor = co_await asio::this_coro::executor;
             Initiate initiation{executor, Probe{5}};
             co_return co_await with_initiation(std::move(initiation));
         },
         5},
        {"lambda capturing by value",
         []() -> awaitable<int> {
             Probe probe{3};
             auto read_probe = [probe] { return probe.value; };
             co_return co_await call(std::move(read_probe));
         },
         3},
        {"condition", &named_condition, 1},
    });
}

TEST(CoroutineShapes, DISABLED_Gcc12DestroysAggregateMembersTwice) {
    // Under g++ 12 each fails with stray == 1 (one extra destruction per member).
    expect_each_object_destroyed_once({
        {"aggregate argument",
         []() -> awaitable<int> {
             co_return co_await read_aggregate(Aggregate{Probe{1}, 2});
         },
         3},
        {"bare braces",
         []() -> awaitable<int> {
             co_return co_await read_aggregate({Probe{1}, 2});
         },
         3},
        {"sibling of the await",
         []() -> awaitable<int> {
             co_return Aggregate{Probe{1}, 2}.extra + co_await read(Probe{1});
         },
         3},
        {"aggregate variable holding the await",
         []() -> awaitable<int> {
             Aggregate aggregate{Probe{1}, co_await read(Probe{2})};
             co_return aggregate.probe.value + aggregate.extra;
         },
         3},
        {"async_initiate's initiation",
         []() -> awaitable<int> {
             asio::any_io_executor executor = co_await asio::this_coro::executor;
             co_return co_await with_initiation(Initiate{executor, Probe{5}});
         },
         5},
        {"lambda capturing by value",
         []() -> awaitable<int> {
             Probe probe{3};
             co_return co_await call([probe] { return probe.value; });
         },
         3},
        {"lambda coroutine capturing by value, invoked in place",
         []() -> awaitable<int> {
             Probe probe{3};
             co_return co_await [probe]() -> awaitable<int> { co_return co_await read_ref(probe); }();
         },
         3},
    });
}

TEST(CoroutineShapes, DISABLED_Gcc12MisplacesTheFrameOfAnAwaitInACondition) {
    // Under g++ 12 the process dies here (SIGSEGV or SIGILL).
    expect_each_object_destroyed_once({{"if", &await_in_condition, 1}});
}

}  // namespace
}  // namespace vantrel
