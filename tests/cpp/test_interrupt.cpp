// Interrupts: evaluation stops between operations, parallel loops are
// cancelled, long kernels stop between stretches of their work.
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "util.hpp"
#include "check.hpp"
#include "zandor/base/error.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/eager/order_ops.hpp"
#include "zandor/lazy/expr_core/expr.hpp"
#include "zandor/window/rolling.hpp"

using namespace vornix;

namespace {

std::atomic<int> g_asks{0};
std::atomic<int> g_fire_from{-1};  // the ask from which on an interrupt is pending; -1: never

bool test_hook() {
  int k = g_asks.fetch_add(1);
  int from = g_fire_from.load();
  return from >= 0 && k >= from;
}

// Installs an interrupt hook for the scope that reports an interrupt from the
// ask numbered `from` on (counted from 0 on any thread).
struct InterruptAfter {
  explicit InterruptAfter(int from) {
    g_asks = 0;
    g_fire_from = from;
    pool::set_interrupt_hook(test_hook);
  }
  ~InterruptAfter() { pool::set_interrupt_hook(nullptr); }
};

Expr::Op add_one(int* runs) {
  return [runs](Data d, const Context& ctx) -> Data {
    ++*runs;
    ArrOk a = d.view_arr(ctx);
    return Data(map_keep_layout<double>(a.get<double>().view(), [](double x) { return x + 1; }));
  };
}

double first(const ArrOk& a) { return *a.get<double>().view().ptr; }

}  // namespace

TEST(interrupt_stops_evaluation_between_operations) {
  constexpr int n = 1000;
  int runs = 0;
  Expr e = Expr::leaf(Data(NdArray<double>::from_vector({0})));
  for (int i = 0; i < n; ++i) e = e.then(add_one(&runs));
  {
    InterruptAfter hook(400);  // each operation but the first asks once before it runs
    CHECK_THROWS(Interrupted, "interrupted", e.eval(nullptr, false));
  }
  CHECK_EQ(runs, 401);
  CHECK_EQ(e.step_count(), size_t(n - 401));  // nothing of the rest was stored
  CHECK_EQ(first(e.view_arr(nullptr)), double(n));
  CHECK_EQ(runs, n);  // no operation ran twice
}

TEST(interrupted_loops_end_every_chunk_and_leave_the_pool_working) {
  std::atomic<size_t> covered{0};
  auto body = [&](size_t b, size_t e) {
    pool::check_interrupt();
    covered += e - b;
  };
  {
    InterruptAfter hook(0);
    CHECK_THROWS(Interrupted, "interrupted", pool::parallel_for(1000, body));
    CHECK_EQ(covered.load(), 0u);
  }
  // The calling thread asks while it waits: here its own chunks end at once
  // and the workers' chunks wait until it has asked, then end by the
  // interrupt (the hook counts an ask before the caller marks the loop
  // cancelled: a worker's chunk that ended quietly in between could start
  // another one on a loaded machine).
  if (pool::num_threads() > 1) {
    InterruptAfter hook(0);
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> ran{0};
    CHECK_THROWS(Interrupted, "interrupted", pool::parallel_for(1000, [&](size_t, size_t) {
                   ++ran;
                   if (std::this_thread::get_id() == caller) return;
                   for (long i = 0; i < 200'000'000 && g_asks.load() == 0; ++i) {
                   }
                   pool::check_interrupt();
                 }));
    CHECK(ran.load() <= int(pool::num_threads()));  // the chunks not yet started were skipped
  }
  // A chunk that stops cancels its loop, and with it the loops other chunks
  // start: chunk 1 starts, chunk 0 stops, chunk 1 sees that and starts a loop.
  std::atomic<bool> started{false}, seen_cancelled{false}, nested_stopped{false};
  auto wait_for = [](auto done) {
    for (long i = 0; i < 1'000'000'000 && !done(); ++i) {
    }
  };
  CHECK_THROWS(Interrupted, "interrupted", pool::parallel_for(2, [&](size_t b, size_t) {
                 if (b == 0) {
                   wait_for([&] { return started.load(); });
                   throw Interrupted();
                 }
                 started = true;
                 wait_for([&] {
                   try {
                     pool::check_interrupt();
                     return false;
                   } catch (const Interrupted&) {
                     return seen_cancelled = true;
                   }
                 });
                 // its chunks skipped, the loop raises rather than return as if done
                 try {
                   pool::parallel_for(1000, body);
                 } catch (const Interrupted&) {
                   nested_stopped = true;
                   throw;
                 }
               }));
  if (pool::num_threads() > 1) CHECK(seen_cancelled.load() && nested_stopped.load());
  CHECK_EQ(covered.load(), 0u);
  pool::parallel_for(1000, body);
  CHECK_EQ(covered.load(), 1000u);
}

// One long lane through each long kernel: it asks for an interrupt several
// times while it runs, an interrupt at the second ask stops it, and it then
// runs again to the same result.
TEST(interrupt_stops_a_long_kernel_inside_its_work) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  auto lane = [&](size_t n) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i % 7 == 3 ? std::nan("") : normal(rng);
    return ArrOk(NdArray<double>::from_vector(std::move(v)));
  };
  const ArrOk big = lane(3'000'000), mid = lane(400'000);
  auto rolling = [](uint64_t w) { return RollingArgs{w, 1, false, 0, false, false}; };
  const std::vector<std::pair<std::string, std::function<std::vector<double>()>>> kernels = {
      {"argsort", [&] {
         auto p = testutil::values<int32_t>(order_argsort(big, false, {}));
         return std::vector<double>(p.begin(), p.end());
       }},
      {"rank", [&] { return testutil::values<double>(order_rank(big, false, false, {})); }},
      {"quantile", [&] { return testutil::values<double>(order_quantile(big, 0.3, QuantileMethod::Linear, {})); }},
      {"ts_rank", [&] { return testutil::values<double>(ts_rank(mid, rolling(3000))); }},
      {"ts_mean", [&] { return testutil::values<double>(ts_mean(big, rolling(20))); }},
      {"ts_kurt", [&] { return testutil::values<double>(ts_kurt(big, rolling(500))); }},
  };
  auto expect = [](bool ok, const std::string& name, const char* what) {
    if (!ok) throw ::check::Failure(name + ": " + what);
  };
  for (const auto& [name, run] : kernels) {
    std::vector<double> first;
    {
      InterruptAfter count(-1);  // asks are counted, none is answered yes
      first = run();
      expect(g_asks.load() >= 2, name, "asks for an interrupt while it runs");
    }
    {
      InterruptAfter hook(1);
      CHECK_THROWS(Interrupted, "interrupted", run());
    }
    const std::vector<double> again = run();
    expect(again.size() == first.size(), name, "runs again");
    for (size_t i = 0; i < first.size(); ++i)
      expect(again[i] == first[i] || (std::isnan(again[i]) && std::isnan(first[i])), name, "runs again to the same result");
  }
}
