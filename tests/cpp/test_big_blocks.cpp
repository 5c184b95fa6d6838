// Buffers: the recycler of large ones (a freed block serves the next request
// of about its size, and only such a request), and small ones, held inline.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "zandor/base/big_blocks.hpp"
#include "zandor/base/ndarray.hpp"
#include "zandor/base/poison.hpp"

using namespace vornix;

TEST(big_blocks_are_reused_for_requests_of_about_their_size) {
  const size_t mb = size_t(1) << 20;
  big_blocks::Block a = big_blocks::take(5 * mb);
  CHECK(a.bytes >= 5 * mb && reinterpret_cast<uintptr_t>(a.ptr) % (2 * mb) == 0);
  std::memset(a.ptr, 7, a.bytes);
  big_blocks::give(a);
  // a request of about the same size gets it back, contents and all
  big_blocks::Block b = big_blocks::take(4 * mb + 1);
  CHECK(b.ptr == a.ptr && b.bytes == a.bytes);
  CHECK(static_cast<unsigned char*>(b.ptr)[b.bytes - 1] == 7);
  big_blocks::give(b);
  // a request more than twice as small, or larger, does not
  big_blocks::Block c = big_blocks::take(64 * mb);
  CHECK(c.ptr != a.ptr && c.bytes >= 64 * mb);
  big_blocks::Block d = big_blocks::take(5 * mb);
  CHECK(d.ptr == a.ptr);
  big_blocks::give(c);
  big_blocks::Block e = big_blocks::take(8 * mb);
  CHECK(e.ptr != c.ptr);
  big_blocks::give(d);
  big_blocks::give(e);
}

TEST(big_buffers_of_any_element_type) {
  // elements that are not plain are constructed in recycled memory too
  const size_t n = (size_t(6) << 20) / sizeof(std::string);
  {
    Buffer<std::string> s(n);
    CHECK(s.data()[0].empty() && s.data()[n - 1].empty());
    s.data()[n - 1] = "a long text that does not fit in a small string";
  }
  Buffer<std::string> t(n);
  CHECK(t.data()[n - 1].empty());
  Buffer<double> big(size_t(3) << 20);
  big.data()[0] = 1.0;
  CHECK(big.size() == size_t(3) << 20);
}

TEST(big_blocks_do_not_wait_long) {
  // at most a few blocks wait, and for a couple of seconds only
  const size_t mb = size_t(1) << 20;
  big_blocks::Block b[6];
  for (auto& x : b) x = big_blocks::take(6 * mb);
  for (auto& x : b) big_blocks::give(x);
  // (beside at most 64 MiB of the middle blocks other tests gave back)
  CHECK(big_blocks::idle_bytes() >= 4 * 6 * mb && big_blocks::idle_bytes() <= 4 * 6 * mb + 64 * mb);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  CHECK(big_blocks::idle_bytes() == 0);
}

#ifdef __linux__
// The threads of this process named `name`, by id.
std::vector<std::string> threads_named(const char* name) {
  std::vector<std::string> ids;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    if (std::getline(comm, n) && n == name) ids.push_back(t.path().filename().string());
  }
  return ids;
}
#endif

TEST(a_block_given_back_and_taken_at_once_keeps_one_sweeper) {
#ifdef __linux__
  // a loop that gives a block back and takes it again at every turn keeps
  // the thread that frees waiting blocks: it used to end whenever it found
  // the block taken, and the next turn started another
  const size_t mb = size_t(1) << 20;
  big_blocks::Block b = big_blocks::take(6 * mb);
  std::set<std::string> seen;
  int turns_with_one = 0;
  for (int turn = 0; turn < 10; ++turn) {
    big_blocks::give(b);
    b = big_blocks::take(6 * mb);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> now = threads_named(big_blocks::kSweeperName);
    turns_with_one += now.size() == 1;
    seen.insert(now.begin(), now.end());
  }
  // (one that an earlier test left may end in the middle, and one other start)
  CHECK(turns_with_one >= 9);
  CHECK(seen.size() <= 2);
  big_blocks::give(b);
#endif
}

TEST(middle_blocks_wait_beside_the_large_ones_without_pushing_them_out) {
  // blocks of 64 KiB to 4 MiB: page aligned, whole multiples of 64 KiB,
  // reused for requests of about their size; more of them wait, in a smaller
  // total, and never in the place of a large one
  const size_t kb = size_t(1) << 10, mb = kb << 10;
  big_blocks::Block big = big_blocks::take(6 * mb);
  big_blocks::give(big);
  big_blocks::Block a = big_blocks::take(800 * kb + 1);
  CHECK(a.bytes >= 800 * kb + 1 && a.bytes % (64 * kb) == 0 && reinterpret_cast<uintptr_t>(a.ptr) % 4096 == 0);
  std::memset(a.ptr, 3, a.bytes);
  big_blocks::give(a);
  big_blocks::Block b = big_blocks::take(500 * kb);
  CHECK(b.ptr == a.ptr && static_cast<unsigned char*>(b.ptr)[b.bytes - 1] == 3);
  big_blocks::give(b);
  big_blocks::Block c = big_blocks::take(300 * kb);  // would leave more than half of it idle
  CHECK(c.ptr != a.ptr && c.bytes >= 300 * kb);
  big_blocks::give(c);
  big_blocks::Block m[80];
  for (auto& x : m) x = big_blocks::take(mb);
  for (auto& x : m) big_blocks::give(x);
  CHECK(big_blocks::idle_bytes() <= 6 * mb + 64 * mb);
  big_blocks::Block again = big_blocks::take(6 * mb);
  CHECK(again.ptr == big.ptr);
  big_blocks::give(again);
}

TEST(waiting_blocks_are_out_of_bounds_to_the_address_sanitizer) {
#if defined(__SANITIZE_ADDRESS__)
  // a view that outlived its buffer reads a waiting block: reported, not silent
  const size_t mb = size_t(1) << 20;
  big_blocks::Block a = big_blocks::take(12 * mb);
  CHECK(!__asan_region_is_poisoned(a.ptr, a.bytes));
  big_blocks::give(a);
  CHECK(__asan_address_is_poisoned(a.ptr) && __asan_address_is_poisoned(static_cast<char*>(a.ptr) + a.bytes - 1));
  big_blocks::Block b = big_blocks::take(12 * mb);
  CHECK(b.ptr == a.ptr && !__asan_region_is_poisoned(b.ptr, b.bytes));
  big_blocks::give(b);
#endif
}

TEST(buffers_of_every_small_size_start_on_64_bytes_and_keep_their_elements) {
  // the few elements a buffer holds itself and those it asks the allocator
  // for obey the same rules: BLAS sees aligned memory, non-plain elements
  // are constructed and destroyed, and buffers never share memory
  for (size_t n = 0; n <= 40; ++n) {
    Buffer<double> d(n), e(n);
    Buffer<uint8_t> b(n);
    Buffer<std::string> s(n);
    CHECK(d.size() == n && b.size() == n && s.size() == n);
    if (n == 0) continue;
    CHECK(reinterpret_cast<uintptr_t>(d.data()) % 64 == 0);
    CHECK(reinterpret_cast<uintptr_t>(b.data()) % 64 == 0);
    CHECK(reinterpret_cast<uintptr_t>(s.data()) % 64 == 0);
    CHECK(d.data() + n <= e.data() || e.data() + n <= d.data());
    for (size_t i = 0; i < n; ++i) {
      CHECK(s.data()[i].empty());
      d.data()[i] = static_cast<double>(i) + 0.5;
      e.data()[i] = -1.0;
      b.data()[i] = static_cast<uint8_t>(i);
      s.data()[i] = std::string(40, static_cast<char>('a' + i % 26));  // held outside the string
    }
    for (size_t i = 0; i < n; ++i) {
      CHECK(d.data()[i] == static_cast<double>(i) + 0.5);
      CHECK(b.data()[i] == static_cast<uint8_t>(i));
      CHECK(s.data()[i] == std::string(40, static_cast<char>('a' + i % 26)));
    }
  }
}

TEST(buffers_up_to_16_kib_are_kept_by_the_thread_in_classes_a_quarter_apart) {
  // every size has a class whose blocks hold it, at most a quarter (and a
  // step) larger, the classes in the order of the sizes
  size_t last = 0;
  for (size_t bytes = small_blocks::kMaxBytes + 1; bytes <= small_blocks::kBufferBytes; ++bytes) {
    const auto c = small_blocks::detail::buffer_class(bytes);
    CHECK(c.index < small_blocks::kBufferClasses && c.index >= last);
    CHECK(c.bytes >= bytes && 4 * c.bytes <= 5 * bytes + 512);
    last = c.index;
  }
  CHECK(last == small_blocks::kBufferClasses - 1);
  // a freed buffer serves the next of its class, on this thread
  void* a = small_blocks::take_buffer(8048);
  std::memset(a, 1, 8192);  // (the whole block of its class)
  small_blocks::give_buffer(a, 8048);
  void* b = small_blocks::take_buffer(8000);
  CHECK(b == a);
  // one freed on another thread joins that thread's cache (the heap's once
  // it ends), and the class here is empty again
  std::thread([&] { small_blocks::give_buffer(b, 8000); }).join();
  CHECK(small_blocks::thread_lists().buffer_count[small_blocks::detail::buffer_class(8000).index] == 0);
  // arrays of 1e3 doubles take them
  for (int i = 0; i < 3; ++i) {
    NdArray<double> x = NdArray<double>::full(Shape{1000}, 2.0);
    CHECK(reinterpret_cast<uintptr_t>(x.data()) % 64 == 0 && x.data()[999] == 2.0);
  }
}
