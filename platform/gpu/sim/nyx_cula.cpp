// CULA-shaped device LAPACK of the simulator: LAPACK on the device buffers.
#include "platform/gpu/nyx_cula.h"

#include <complex>
// Runs the CULA-shaped calls on the host by handing simulated device buffers to LAPACKE in
// column-major order. A routine first passes enter, which tests the thread's set-up, the scalar
// arguments and the operands; it then computes and leaves through finish, which records the info
// value. The set-up belongs to one host thread: culaInitialize charges and holds a device token,
// the routines charge work space to that token, and cula_thread::end gives the set-up back. The
// info value is shared by all threads.
#define lapack_complex_float std::complex<float>
// Both macros must stand before lapacke.h, which otherwise picks its own complex types, and the
// pointers made by lp would no longer fit its prototypes.
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <atomic>
#include <initializer_list>
#include <vector>

#include "platform/gpu/nyx_cula_common.h"
#include "platform/gpu/sim/nyx_sim_state.h"

using namespace nyx_sim;
using namespace nyx_sim::detail;
using namespace nyx_gpu_detail;

namespace {

std::atomic<int> g_info{0};  // process-wide, as the callers expect

// Device memory a set-up takes for its life (the solver's handles).
constexpr size_t kSetupBytes = size_t(64) << 10;

// The flag alone does not make a set-up usable: a device reset can invalidate the token while
// initialized stays true, so callers test token_valid as well.
struct cula_thread {
  bool initialized = false;
  device_token token;

  // Can run repeatedly: the flag lets the hold and the charge go back once, whether through
  // culaShutdown, a new culaInitialize or the thread's exit.
  void end() {
    if (initialized) {
      unhold(token);
      uncharge(token, kSetupBytes);
    }
    initialized = false;
    token = device_token{};
  }
  ~cula_thread() { end(); }
};
thread_local cula_thread t_cula;

// Work space of one routine, charged against the thread's device while the
// routine runs.
class work_charge {
 public:
  // Test the object before using the work space. The destructor gives back only a charge that
  // succeeded, and under the thread's token, which must not change in between.
  explicit work_charge(size_t bytes) : bytes_(bytes), ok_(charge(t_cula.token, bytes)) {}
  ~work_charge() {
    if (ok_) uncharge(t_cula.token, bytes_);
  }
  explicit operator bool() const { return ok_; }

 private:
  size_t bytes_;
  bool ok_;
};

// Successful calls store their 0 too, so the info of an earlier failure does not linger.
culaStatus finish(culaStatus status, int info) {
  g_info.store(info, std::memory_order_relaxed);
  return status;
}

struct operand {
  const void* ptr;
  size_t bytes;
  int position;
};

// The common entry of every device routine: fault, life cycle, scalar
// arguments, operands in the thread's device memory. culaNoError = proceed.
culaStatus enter(call kind, int arg_check, std::initializer_list<operand> operands) {
  int info = 0;
  if (int s = take_fault(kind, &info, call::cula_any)) return finish(culaStatus(s), info);
  if (!t_cula.initialized) return finish(culaNotInitialized, 0);
  // Set up, but the device was reset since; the info then carries a CUDA error code instead of an
  // argument position.
  if (!token_valid(t_cula.token)) return finish(culaRuntimeError, cudaErrorInvalidResourceHandle);
  // The operand sizes were computed before this test, perhaps from a bad lda, so they mean
  // something only once it has passed.
  if (arg_check) return finish(culaArgumentError, arg_check);
  // The first operand that fails decides the info: a bad pivot array of getrf, at position 5,
  // gives -5.
  for (const operand& o : operands)
    if (!on_device(o.ptr, o.bytes, t_cula.token.device)) return finish(culaArgumentError, -o.position);
  return culaNoError;
}

// A positive info reports the data, not the call: 3 from getrf means that the third pivot is
// exactly zero.
culaStatus lapack_result(int info) {
  if (info == 0) return finish(culaNoError, 0);
  return finish(info > 0 ? culaDataError : culaArgumentError, info);
}

template <typename T>
using lapack_t = std::complex<decltype(T::x)>;

// The cast relies on both types being two adjacent scalars, real part first.
template <typename T>
lapack_t<T>* lp(T* p) {
  return reinterpret_cast<lapack_t<T>*>(p);
}

int getrf(int m, int n, double2* a, int lda, int* ipiv) {
  return LAPACKE_zgetrf_work(LAPACK_COL_MAJOR, m, n, lp(a), lda, ipiv);
}
int getrf(int m, int n, float2* a, int lda, int* ipiv) {
  return LAPACKE_cgetrf_work(LAPACK_COL_MAJOR, m, n, lp(a), lda, ipiv);
}
// With lw = -1 LAPACK only writes the best work size into w[0] and leaves the matrix alone.
int getri(int n, double2* a, int lda, const int* ipiv, lapack_t<double2>* w, int lw) {
  return LAPACKE_zgetri_work(LAPACK_COL_MAJOR, n, lp(a), lda, ipiv, w, lw);
}
int getri(int n, float2* a, int lda, const int* ipiv, lapack_t<float2>* w, int lw) {
  return LAPACKE_cgetri_work(LAPACK_COL_MAJOR, n, lp(a), lda, ipiv, w, lw);
}
int gesv(int n, int nrhs, double2* a, int lda, int* ipiv, double2* b, int ldb) {
  return LAPACKE_zgesv_work(LAPACK_COL_MAJOR, n, nrhs, lp(a), lda, ipiv, lp(b), ldb);
}
int gesv(int n, int nrhs, float2* a, int lda, int* ipiv, float2* b, int ldb) {
  return LAPACKE_cgesv_work(LAPACK_COL_MAJOR, n, nrhs, lp(a), lda, ipiv, lp(b), ldb);
}
int gesvd(char ju, char jv, int m, int n, double2* a, int lda, double* s, double2* u, int ldu, double2* vt, int ldvt,
          lapack_t<double2>* w, int lw, double* rw) {
  return LAPACKE_zgesvd_work(LAPACK_COL_MAJOR, ju, jv, m, n, lp(a), lda, s, lp(u), ldu, lp(vt), ldvt, w, lw, rw);
}
int gesvd(char ju, char jv, int m, int n, float2* a, int lda, float* s, float2* u, int ldu, float2* vt, int ldvt,
          lapack_t<float2>* w, int lw, float* rw) {
  return LAPACKE_cgesvd_work(LAPACK_COL_MAJOR, ju, jv, m, n, lp(a), lda, s, lp(u), ldu, lp(vt), ldvt, w, lw, rw);
}

template <typename T>
culaStatus do_getrf(int m, int n, T* a, int lda, int* ipiv) {
  // Taken before the arguments are checked, so it may be negative; the std::max below keeps that
  // from becoming a huge size_t.
  int mn = std::min(m, n);
  if (culaStatus s =
          enter(call::cula_getrf, check_getrf(m, n, lda),
                {{a, cula_span(m, n, lda) * sizeof(T), 3}, {ipiv, size_t(std::max(mn, 0)) * sizeof(int), 5}}))
    return s;
  busy in_call(false, t_cula.token.device);
  return lapack_result(getrf(m, n, a, lda, ipiv));
}

template <typename T>
culaStatus do_getri(int n, T* a, int lda, int* ipiv) {
  if (culaStatus s = enter(call::cula_getri, check_getri(n, lda),
                           {{a, cula_span(n, n, lda) * sizeof(T), 2}, {ipiv, size_t(std::max(n, 0)) * sizeof(int), 4}}))
    return s;
  if (n == 0) return finish(culaNoError, 0);
  busy in_call(false, t_cula.token.device);
  lapack_t<T> query{};
  int info = getri(n, a, lda, ipiv, &query, -1);
  if (info) return lapack_result(info);
  // The query answers in the real part of a complex number; the size is kept at n or more,
  // LAPACK's minimum. An answer of 6400 for double2 charges 6400 * 16 = 102400 bytes.
  std::vector<lapack_t<T>> work(size_t(std::max(int(query.real()), n)));
  work_charge charged(work.size() * sizeof(work[0]));
  if (!charged) return finish(culaInsufficientMemory, 0);
  return lapack_result(getri(n, a, lda, ipiv, work.data(), int(work.size())));
}

template <typename T>
culaStatus do_gesv(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb) {
  if (culaStatus s = enter(call::cula_gesv, check_gesv(n, nrhs, lda, ldb),
                           {{a, cula_span(n, n, lda) * sizeof(T), 3},
                            {ipiv, size_t(std::max(n, 0)) * sizeof(int), 5},
                            {b, cula_span(n, nrhs, ldb) * sizeof(T), 6}}))
    return s;
  busy in_call(false, t_cula.token.device);
  // With a zero pivot LAPACK stops after the factorisation, so A holds factors but B holds no
  // solution.
  return lapack_result(gesv(n, nrhs, a, lda, ipiv, b, ldb));
}

template <typename T, typename R>
culaStatus do_gesvd(char jobu, char jobvt, int m, int n, T* a, int lda, R* s, T* u, int ldu, T* vt, int ldvt) {
  int check = check_gesvd(jobu, jobvt, m, n, lda, ldu, ldvt);
  // Extents are set to 0 when the check failed, because job letters and sizes cannot be relied on
  // then; enter reports the failure.
  int mn = check ? 0 : std::min(m, n);
  // For 'O' and 'N' the count is 0, so u or vt claims no bytes. With m = 3, n = 5, jobvt 'S' and
  // ldvt 3, vt has 3 rows and spans 3 * 4 + 3 = 15 elements.
  int ucols = check ? 0 : gesvd_u_cols(jobu, m, n), vtrows = check ? 0 : gesvd_vt_rows(jobvt, m, n);
  if (culaStatus st = enter(call::cula_gesvd, check,
                            {{a, cula_span(m, n, lda) * sizeof(T), 5},
                             {s, size_t(mn) * sizeof(R), 7},
                             {u, cula_span(m, ucols, ldu) * sizeof(T), 8},
                             {vt, cula_span(vtrows, n, ldvt) * sizeof(T), 10}}))
    return st;
  if (mn == 0) return finish(culaNoError, 0);
  busy in_call(false, t_cula.token.device);
  lapack_t<T> query{};
  // Complex gesvd needs 5 * min(m, n) reals besides its complex work space; both are charged
  // together below.
  std::vector<R> rwork(size_t(5) * size_t(mn));
  int info = gesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, &query, -1, rwork.data());
  if (info) return lapack_result(info);
  std::vector<lapack_t<T>> work(size_t(std::max(int(query.real()), 1)));
  work_charge charged(work.size() * sizeof(work[0]) + rwork.size() * sizeof(R));
  if (!charged) return finish(culaInsufficientMemory, 0);
  return lapack_result(
      gesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work.data(), int(work.size()), rwork.data()));
}

template <typename T>
culaStatus do_transpose(int m, int n, const T* a, int lda, T* b, int ldb, bool conjugate) {
  size_t abytes = cula_span(m, n, lda) * sizeof(T), bbytes = cula_span(n, m, ldb) * sizeof(T);
  if (culaStatus s = enter(call::cula_transpose, check_transpose(m, n, lda, ldb), {{a, abytes, 3}, {b, bbytes, 5}}))
    return s;
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  // Tests half-open byte ranges, padding between columns included: 160 bytes at 0 and a target
  // starting at 160 only touch and pass. Overlap is refused because the loop would read elements
  // already overwritten.
  if (abytes && bbytes && pa < pb + bbytes && pb < pa + abytes) return finish(culaArgumentError, -5);
  busy in_call(false, t_cula.token.device);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      // With lda = 4 and ldb = 3, element (1, 2) moves from a[2 * 4 + 1] = a[9] to b[1 * 3 + 2] =
      // b[5].
      T v = a[size_t(j) * size_t(lda) + size_t(i)];
      if (conjugate) v.y = -v.y;
      b[size_t(i) * size_t(ldb) + size_t(j)] = v;
    }
  return finish(culaNoError, 0);
}

}  // namespace

culaStatus culaSelectDevice(int dev) {
  int info = 0;
  if (int s = take_fault(call::cula_select_device, &info)) return finish(culaStatus(s), info);
  int count = device_count();
  if (count == 0) return finish(culaNoHardware, 0);
  if (dev < 0 || dev >= count) return finish(culaArgumentError, -1);
  if (t_cula.initialized && token_valid(t_cula.token)) return finish(culaRuntimeError, 0);  // shut down first
  set_current_device(dev);
  return finish(culaNoError, 0);
}

culaStatus culaInitialize() {
  int info = 0;
  if (int s = take_fault(call::cula_initialize, &info)) return finish(culaStatus(s), info);
  // A repeated call on a live set-up succeeds without a second charge, and keeps the device it was
  // made for.
  if (t_cula.initialized && token_valid(t_cula.token)) return finish(culaNoError, 0);
  int count = device_count(), d = current_device();
  if (count == 0 || d < 0 || d >= count) return finish(culaNoHardware, 0);
  {
    state& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    const device_config& c = s.devices[size_t(d)].cfg;
    // Version 1.2 gives 12 and is refused, 1.3 gives 13 and passes.
    if (c.major * 10 + c.minor < 13) return finish(culaInsufficientComputeCapability, 0);  // no double precision
  }
  const device_token t = token_of(d);
  if (!charge(t, kSetupBytes)) return finish(culaInsufficientMemory, 0);
  // Must run before the new token is stored, as it gives back the old charge under the old token.
  // It follows the new charge, so a failure above leaves the thread's state as it was.
  t_cula.end();  // a set-up of a reset device goes
  hold(t);
  t_cula.token = t;
  t_cula.initialized = true;
  return finish(culaNoError, 0);
}

void culaShutdown() { t_cula.end(); }

void culaFreeBuffers() {}  // LAPACK's work space lives for one call here

const char* culaGetStatusString(culaStatus e) { return cula_status_text(int(e)); }

// Reading does not clear the value, and a call on another thread may have replaced it meanwhile.
culaInfo culaGetErrorInfo() { return g_info.load(std::memory_order_relaxed); }

#include "platform/gpu/nyx_cula_forward.h"
