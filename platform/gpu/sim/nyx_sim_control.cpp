// Simulator state, device set-up from NYX_SIM_GPUS, accounting and faults.
#include "platform/gpu/sim/nyx_sim_control.h"

#include <cblas.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_state.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro of its own, while Clang answers through
// __has_feature, so both paths end in the same switch.
#define NYX_SIM_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NYX_SIM_POISON 1
#endif
#endif
#if defined(NYX_SIM_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace nyx_sim {
namespace detail {
namespace {

struct fault {
  call kind;
  int status;
  int info;
  int skip;    // matching calls still to let through
  int times;   // failures still to give
  int device;  // the device whose calls match; -1: any
};

// Guards g_faults and is separate from the state mutex, so faults can be armed while st() is still
// being initialised.
std::mutex g_fault_mu;
std::vector<fault> g_faults;
// Mirrors whether g_faults holds anything. It is written only under g_fault_mu but read without
// it, which lets calls skip the mutex while nothing is armed.
std::atomic<bool> g_faults_armed{false};
std::array<std::atomic<size_t>, size_t(call::count_)> g_calls{};

// The thread's choice of device, good only for the epoch it was made in; current_device() falls
// back to device 0 once the epochs differ.
struct thread_device {
  int device = 0;
  uint64_t epoch = 0;
};
thread_local thread_device t_device;

std::atomic<void (*)(int)> g_memory_lost{nullptr};

// The pointer is loaded once, so the null test and the call see the same handler even if another
// thread replaces it meanwhile. A device of -1 stands for all devices. Callers hold the state
// mutex here, so a handler that calls something locking it, such as live_bytes, would deadlock.
void tell_memory_lost(int device) {
  if (void (*h)(int) = g_memory_lost.load(std::memory_order_acquire)) h(device);
}

// A block a reset freed: its bytes read as NaN, and under AddressSanitizer
// every host access to it is reported.
void poison(uintptr_t addr, size_t bytes) {
  std::memset(reinterpret_cast<void*>(addr), 0xFF, bytes);
#if defined(NYX_SIM_POISON)
  // Has to follow the memset, which would otherwise itself be reported as an access to poisoned
  // memory.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(addr), bytes);
#endif
}

// Dead blocks arrive here poisoned, and that mark has to go before the memory returns to the
// allocator. The alignment given to operator delete must equal the one the block was allocated
// with.
void release_block(uintptr_t addr, size_t bytes) {
#if defined(NYX_SIM_POISON)
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(addr), bytes);
#else
  (void)bytes;
#endif
  ::operator delete(reinterpret_cast<void*>(addr), std::align_val_t(256));
}

// Returns live and dead blocks alike to the allocator. The per-device counters are not touched
// here; install_locked drops them together with the device entries.
void free_all_locked(state& s) {
  tell_memory_lost(-1);
  for (auto& [addr, b] : s.blocks) release_block(addr, b.bytes);
  for (auto& [addr, b] : s.dead) release_block(addr, b.bytes);
  s.blocks.clear();
  s.dead.clear();
  s.host_allocs = 0;
}

void default_misuse(const char* what) {
  std::fprintf(stderr, "nyx_sim: %s\n", what);
  std::abort();
}
std::atomic<misuse_handler> g_misuse{&default_misuse};

// Generations continue from next_generation instead of restarting, so a token from an earlier
// set-up cannot match a new device of the same index. The epoch step at the end sends threads back
// to device 0 and tells busy guards still open that their counters are gone.
void install_locked(state& s, const std::vector<device_config>& devices) {
  free_all_locked(s);
  s.devices.clear();
  for (const auto& cfg : devices) {
    device_state d;
    d.cfg = cfg;
    d.generation = s.next_generation++;
    s.devices.push_back(d);
  }
  s.epoch.fetch_add(1, std::memory_order_acq_rel);
}

// The execution faults that the devices' configurations name.
void arm_configured_faults(const std::vector<device_config>& devices) {
  for (size_t d = 0; d < devices.size(); ++d)
    if (devices[d].fault) inject_execution_fault(int(d), devices[d].fault, devices[d].fault_nth);
}

// Reads a decimal count with an optional K, M or G in either case: "512M" gives 512 << 20 =
// 536870912. The first character must be a digit because strtoull would also take leading blanks
// and a sign.
bool parse_size(const std::string& v, size_t& out) {
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  std::string suffix(end);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k")
    shift = 10;
  else if (suffix == "M" || suffix == "m")
    shift = 20;
  else if (suffix == "G" || suffix == "g")
    shift = 30;
  else if (!suffix.empty())
    return false;
  // Tests before shifting that no set bit would be pushed out; with G the largest count accepted
  // is 2^34 - 1.
  if (shift && n > (~0ull >> shift)) return false;
  out = size_t(n << shift);
  return true;
}

// Digits only, so signs and blanks are refused; the limit of six characters keeps the value at
// 999999 or below, which atoi can hold.
bool parse_int(const std::string& v, int& out) {
  if (v.empty() || v.size() > 6) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::atoi(v.c_str());
  return true;
}

// Reads one device's comma-separated key=value list into cfg; keys not named keep their defaults.
// On false, cfg may already be partly changed, so the caller has to discard it.
bool parse_entry(const std::string& entry, device_config& cfg) {
  size_t pos = 0;
  // With <= the loop also looks at an empty last item, so an empty entry or a trailing comma as in
  // "mem=4G," fails for want of '='.
  while (pos <= entry.size()) {
    size_t comma = entry.find(',', pos);
    if (comma == std::string::npos) comma = entry.size();
    std::string item = entry.substr(pos, comma - pos);
    pos = comma + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    int flag = 0;
    if (key == "mem") {
      if (!parse_size(value, cfg.total_mem)) return false;
    } else if (key == "cc") {
      // Without a dot, substr(0, npos) is the whole value: "8" gives 8.0 and "7.5" gives major 7,
      // minor 5. "7." fails, since the part after the dot is empty.
      size_t dot = value.find('.');
      if (!parse_int(value.substr(0, dot), cfg.major)) return false;
      cfg.minor = 0;
      if (dot != std::string::npos && !parse_int(value.substr(dot + 1), cfg.minor)) return false;
    } else if (key == "uva" || key == "ecc") {
      if (!parse_int(value, flag) || flag > 1) return false;
      (key == "uva" ? cfg.unified_addressing : cfg.ecc) = flag != 0;
    } else if (key == "fault") {
      // "5@3" means status 5 on the third kernel; without '@' the first kernel faults. Zero is
      // refused on either side, as a status of 0 means no fault.
      const size_t at = value.find('@');
      if (!parse_int(value.substr(0, at), cfg.fault) || cfg.fault == 0) return false;
      cfg.fault_nth = 1;
      if (at != std::string::npos && (!parse_int(value.substr(at + 1), cfg.fault_nth) || cfg.fault_nth == 0))
        return false;
    } else if (key == "name") {
      if (value.empty() || value.size() > 200) return false;
      cfg.name = value;
    } else {
      return false;
    }
  }
  return true;
}

// Runs inside the initialisation of the static in st(), so nothing called from here may call st()
// again. That is also why install_locked can run without the mutex: other threads wait in st()
// until this returns.
state& init_from_environment(state& s) {
  // The simulated cuBLAS and CULA compute on the calling thread, as the
  // server's parallelism is its pool of calculation threads.
  openblas_set_num_threads(1);
  std::vector<device_config> devices;
  const char* env = std::getenv("NYX_SIM_GPUS");
  if (env && !parse_devices(env, devices)) {
    std::fprintf(stderr, "NYX_SIM_GPUS: cannot read '%s'; no simulated GPU\n", env);
    devices.clear();
  }
  install_locked(s, devices);
  arm_configured_faults(devices);
  return s;
}

}  // namespace

state& st() {
  // Never destroyed: buffers of static lifetime are released during exit,
  // and what a process holds on a device (a device with a sticky error
  // frees nothing) ends only with the process, as on a real machine.
  static state& ready = init_from_environment(*new state);
  return ready;
}

namespace {

// Counts the call of kind (and any) on device and answers the first armed
// fault that matches, specific kind first.
int take_matching(call kind, int* info, call any, int device) {
  // Counted before the armed test, so call_count is right with no faults armed and includes calls
  // that are made to fail.
  g_calls[size_t(kind)].fetch_add(1, std::memory_order_relaxed);
  if (any != call::count_) g_calls[size_t(any)].fetch_add(1, std::memory_order_relaxed);
  if (!g_faults_armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_fault_mu);
  int status = 0;
  // Specific kind first, then the catch-all kind.
  for (call k : {kind, any}) {
    if (k == call::count_) continue;
    for (auto it = g_faults.begin(); it != g_faults.end();) {
      // A fault with device -1 matches wherever the call is made. One bound to a device is passed
      // over when take_fault asks with -1.
      if (it->kind != k || (it->device >= 0 && it->device != device)) {
        ++it;
        continue;
      }
      // Matching faults still waiting count this call even if another fault has already been
      // chosen. With skip 2, two calls pass and the third fails. A fault that is due while another
      // is given keeps its times and goes to the next matching call.
      if (it->skip > 0) {
        --it->skip;
      } else if (status == 0) {
        status = it->status;
        if (info) *info = it->info;
        if (--it->times <= 0) {
          it = g_faults.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  g_faults_armed.store(!g_faults.empty(), std::memory_order_release);
  return status;
}

}  // namespace

// Passes -1 as the device, so only faults not bound to a device can answer.
int take_fault(call kind, int* info, call any) { return take_matching(kind, info, any, -1); }

int take_device_fault(call kind, int device) { return take_matching(kind, nullptr, call::count_, device); }

// Answers the device's sticky error if it has one. A pending fault is given out only to a caller
// that waits for the device, and is cleared by that; if its status is sticky it is stored, so
// later calls get it whether they wait or not. An index out of range answers 0.
int device_error_locked(int device, bool waits) {
  state& s = st();
  if (device < 0 || size_t(device) >= s.devices.size()) return 0;
  device_state& d = s.devices[size_t(device)];
  if (d.sticky) return d.sticky;
  if (!waits || !d.pending_fault) return 0;
  const int e = d.pending_fault;
  d.pending_fault = 0;
  if (nyx_gpu_error_is_sticky(cudaError_t(e))) d.sticky = e;
  return e;
}

// The first sticky error wins: a later one leaves it in place, and the answer is the stored error,
// not necessarily the one passed in. For an index out of range nothing is stored and error comes
// straight back.
int stick_locked(int device, int error) {
  state& s = st();
  if (device < 0 || size_t(device) >= s.devices.size()) return error;
  device_state& d = s.devices[size_t(device)];
  if (!d.sticky) d.sticky = error;
  return d.sticky;
}

// current_device() reads only the atomic epoch and thread-local data, so calling it with the mutex
// held does not lock twice.
void stick_to_current_device(int error) {
  std::lock_guard<std::mutex> lock(st().mu);
  stick_locked(current_device(), error);
}

// configure cannot reach into other threads' thread-local data, so each thread notices a new epoch
// here and resets its own choice.
int current_device() {
  uint64_t epoch = st().epoch.load(std::memory_order_acquire);
  if (t_device.epoch != epoch) t_device = thread_device{0, epoch};
  return t_device.device;
}

void set_current_device(int device) {
  current_device();  // adopt the current epoch
  // Without the call above, a stale epoch would make the next current_device() throw this choice
  // away and answer 0. The index is not checked against the device count here.
  t_device.device = device;
}

// Classifies the range [p, p + bytes); zero bytes are looked up as one. upper_bound finds the
// first block starting after p, so only the block before it can contain p. Dead blocks are tested
// first, and touching one anywhere answers dead. Lengths are compared with differences, so p +
// bytes is never formed and cannot wrap.
located locate_locked(const void* p, size_t bytes) {
  state& s = st();
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uintptr_t n = bytes ? bytes : 1;
  auto dead = s.dead.upper_bound(a);
  if (dead != s.dead.begin()) {
    auto prev = std::prev(dead);
    if (a - prev->first < prev->second.bytes) return {region::dead, -1};
  }
  if (dead != s.dead.end() && n > dead->first - a) return {region::dead, -1};
  auto next = s.blocks.upper_bound(a);
  if (next != s.blocks.begin()) {
    auto prev = std::prev(next);
    if (a - prev->first < prev->second.bytes) {
      // The range starts inside the block but runs past its end: at offset 240 of a 256-byte block
      // 16 bytes remain, so 32 bytes answer bad.
      if (n > prev->second.bytes - (a - prev->first)) return {region::bad, -1};
      if (prev->second.device == pinned_host) return {region::pinned, prev->second.owner};
      return {region::device, prev->second.device};
    }
  }
  // p itself is in no block, but the range reaches into the next one, so it is neither plain host
  // memory nor a block's.
  if (next != s.blocks.end() && n > next->first - a) return {region::bad, -1};
  return {region::host, -1};
}

// An empty range passes even with a null pointer. Touching a dead block is more than a false
// answer: it also leaves a sticky illegal-address error on the device asked about.
bool on_device(const void* p, size_t bytes, int device) {
  if (bytes == 0) return true;
  if (!p) return false;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  located l = locate_locked(p, bytes);
  if (l.kind == region::dead) illegal_address_locked(device);
  return l.kind == region::device && l.device == device;
}

// Pairs the index with the present generation, so the token goes stale at the next reset or
// configure. at() throws std::out_of_range for an index that is no device.
device_token token_of(int device) {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  return device_token{device, s.devices.at(size_t(device)).generation};
}

bool token_valid(const device_token& t) {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  return t.device >= 0 && size_t(t.device) < s.devices.size() && s.devices[size_t(t.device)].generation == t.generation;
}

// The caller holds the state mutex and has checked the index. Misuse is reported under that mutex,
// so a handler must not call functions that lock it; if the handler returns, the reset goes ahead.
void reset_device_locked(int device) {
  state& s = st();
  device_state& d = s.devices[size_t(device)];
  const std::thread::id me = std::this_thread::get_id();
  if (d.in_calls > 0) {
    std::ostringstream os;
    os << "cudaDeviceReset of device " << device << " while " << d.in_calls
       << " other thread(s) are inside a call on it";
    report_misuse(os.str());
  }
  for (const auto& [thread, n] : d.holders) {
    if (thread == me || n <= 0) continue;
    std::ostringstream os;
    os << "cudaDeviceReset of device " << device << " while another thread holds " << n
       << " of its cuBLAS handles, cuFFT plans or CULA set-ups";
    report_misuse(os.str());
  }
  // Told before the loop below, while the blocks are still listed and not yet poisoned.
  tell_memory_lost(device);
  for (auto it = s.blocks.begin(); it != s.blocks.end();) {
    const block& b = it->second;
    // Pinned host memory goes with the device that owns it. host_allocs is one total over the
    // devices and so is lowered block by block, while the device's own counters are simply zeroed
    // below.
    if (b.device == device || (b.device == pinned_host && b.owner == device)) {
      if (b.device == pinned_host) --s.host_allocs;
      poison(it->first, b.bytes);
      // The block moves to dead without being freed, so the allocator cannot hand its address out
      // again and locate_locked can still recognise stale pointers.
      s.dead.emplace(it->first, b);
      it = s.blocks.erase(it);
    } else {
      ++it;
    }
  }
  d.used = 0;
  d.allocs = 0;
  d.library_bytes = 0;
  d.holders.clear();
  // Makes tokens taken before the reset stale, so a late unhold or uncharge cannot disturb the
  // fresh counters. in_calls is left alone because open busy guards will still lower it.
  d.generation = s.next_generation++;
}

void report_misuse(const std::string& what) { g_misuse.load(std::memory_order_acquire)(what.c_str()); }

int illegal_address_locked(int device) { return stick_locked(device, cudaErrorIllegalAddress); }

// Repeated devices become -1 and are skipped, so a call naming devices 1, 1 and 2 counts once on 1
// and once on 2. Pass locked = true only with the state mutex held; the destructor takes the mutex
// itself, so it must be released before the guard ends.
busy::busy(bool locked, int device_a, int device_b, int device_c)
    : devices_{device_a, device_b != device_a ? device_b : -1,
               device_c != device_a && device_c != device_b ? device_c : -1} {
  state& s = st();
  std::unique_lock<std::mutex> lock(s.mu, std::defer_lock);
  if (!locked) lock.lock();
  epoch_ = s.epoch.load(std::memory_order_acquire);
  for (int d : devices_)
    if (d >= 0 && size_t(d) < s.devices.size()) ++s.devices[size_t(d)].in_calls;
}

busy::~busy() {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  // After a configure the counters belong to new devices on which this guard was never counted;
  // lowering them would drive them below zero.
  if (s.epoch.load(std::memory_order_acquire) != epoch_) return;
  for (int d : devices_)
    if (d >= 0 && size_t(d) < s.devices.size()) --s.devices[size_t(d)].in_calls;
}

namespace {
device_state* valid_locked(const device_token& t) {
  state& s = st();
  if (t.device < 0 || size_t(t.device) >= s.devices.size()) return nullptr;
  device_state& d = s.devices[size_t(t.device)];
  return d.generation == t.generation ? &d : nullptr;
}
}  // namespace

void hold(const device_token& t, std::thread::id who) {
  std::lock_guard<std::mutex> lock(st().mu);
  if (device_state* d = valid_locked(t)) ++d->holders[who];
}

void unhold(const device_token& t, std::thread::id who) {
  std::lock_guard<std::mutex> lock(st().mu);
  device_state* d = valid_locked(t);
  if (!d) return;
  auto it = d->holders.find(who);
  // Entries are removed at zero, so threads that have released everything do not pile up in the
  // map.
  if (it != d->holders.end() && --it->second <= 0) d->holders.erase(it);
}

// Grants library memory only while it fits: with total 100, used 60 and library_bytes 30, a
// request of 10 passes and 11 is refused. The subtraction is unsigned, so used + library_bytes
// must stay within total_mem. A stale token is refused too.
bool charge(const device_token& t, size_t bytes) {
  std::lock_guard<std::mutex> lock(st().mu);
  device_state* d = valid_locked(t);
  if (!d || bytes > d->cfg.total_mem - d->used - d->library_bytes) return false;
  d->library_bytes += bytes;
  return true;
}

// Clamped at zero so the unsigned counter cannot wrap; with a stale token it does nothing, as the
// reset has already zeroed the count.
void uncharge(const device_token& t, size_t bytes) {
  std::lock_guard<std::mutex> lock(st().mu);
  if (device_state* d = valid_locked(t)) d->library_bytes -= bytes < d->library_bytes ? bytes : d->library_bytes;
}

}  // namespace detail

using namespace detail;

// Up to three digits are a device count, so "2" gives two default devices and "0" none. Other text
// is a list split at ';', such as "mem=4G,cc=7.5;ecc=1" for two devices. One trailing ';' is
// accepted, an empty entry elsewhere is not, and a failure leaves out empty.
bool parse_devices(const std::string& text, std::vector<device_config>& out) {
  out.clear();
  if (text.empty()) return true;
  bool all_digits = text.size() <= 3;
  for (char c : text) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
  if (all_digits) {
    out.resize(size_t(std::atoi(text.c_str())));
    return true;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string::npos) semi = text.size();
    device_config cfg;
    if (!parse_entry(text.substr(pos, semi - pos), cfg)) {
      out.clear();
      return false;
    }
    out.push_back(cfg);
    pos = semi + 1;
  }
  return true;
}

void configure(const std::vector<device_config>& devices) {
  state& s = st();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    install_locked(s, devices);
    s.kernel_arch = default_kernel_arch;
  }
  // Clearing comes before arming, or the faults named in the new configuration would be lost. It
  // also drops those that a first st() call armed from the environment.
  clear_faults();
  for (auto& c : g_calls) c.store(0);
  arm_configured_faults(devices);
}

bool configure(const std::string& text) {
  std::vector<device_config> devices;
  if (!parse_devices(text, devices)) return false;
  configure(devices);
  return true;
}

int device_count() {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  return int(s.devices.size());
}

size_t live_allocations(int device) {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  return device >= 0 && size_t(device) < s.devices.size() ? s.devices[size_t(device)].allocs : 0;
}

size_t live_bytes(int device) {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  return device >= 0 && size_t(device) < s.devices.size() ? s.devices[size_t(device)].used : 0;
}

size_t live_host_allocations() {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.host_allocs;
}

void inject_fault(call kind, int status, int nth, int times, int info) {
  if (kind == call::count_ || times <= 0) return;
  std::lock_guard<std::mutex> lock(g_fault_mu);
  // nth counts from 1 and skip from 0, so nth 3 lets two calls pass; nth of 1 or less fails the
  // next one.
  g_faults.push_back(fault{kind, status, info, nth > 1 ? nth - 1 : 0, times, -1});
  g_faults_armed.store(true, std::memory_order_release);
}

void inject_execution_fault(int device, int status, int nth) {
  if (device < 0 || status == 0) return;
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_faults.push_back(fault{call::execution, status, 0, nth > 1 ? nth - 1 : 0, 1, device});
  g_faults_armed.store(true, std::memory_order_release);
}

void set_kernel_architecture(int major, int minor) {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  s.kernel_arch = major * 10 + minor;
}

void clear_faults() {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_faults.clear();
  g_faults_armed.store(false, std::memory_order_release);
}

size_t call_count(call kind) {
  return kind == call::count_ ? 0 : g_calls[size_t(kind)].load(std::memory_order_relaxed);
}

// Null brings back the default handler, so report_misuse can call the stored pointer without a
// test.
misuse_handler set_misuse_handler(misuse_handler handler) {
  return g_misuse.exchange(handler ? handler : &default_misuse, std::memory_order_acq_rel);
}

}  // namespace nyx_sim

void nyx_gpu_set_memory_lost_handler(void (*handler)(int)) {
  nyx_sim::detail::g_memory_lost.store(handler, std::memory_order_release);
}

// The simulated reset tells the handler itself.
cudaError_t nyx_gpu_reset_device() { return cudaDeviceReset(); }
