/*
 * Computes centred transforms of columns in place by flipping the sign of odd elements, running a
 * plain DFT and flipping again; the inverse takes its 1/len scale in the second flip. nyxCalcFFT
 * checks the length and chooses between the cuFFT path and the CPU descriptor path, and
 * nyxShiftRoPe may call it before it multiplies lines by a phase. The GPU path borrows its plan
 * from a cache held per thread, which nyxFFTKeepPlans switches on and nyxFFTReleasePlans empties.
 * A failure is logged and answered with false, and data may by then be partly processed.
 */
#include "core/nyx_utils_fft.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cm_array.h"
#include "core/nyx_core_detail.h"
#include "core/nyx_log.h"
#include "core/nyx_mem_cache.h"
#include "core/nyx_utils_fft_cuda.h"
#include "core/nyx_utils_vec.h"
#include "platform/cpu/nyx_cpu_dft.h"
#include "platform/gpu/nyx_gpu.h"

namespace {

using namespace nyx_core_detail;

const char* const kOddLength = "error: current implementation requires column length (%d) to be a multiple of 2";
const char* const kUnknownType = "error: unknown data type (not float2 or double2)!";
const char* const kBadDirection = "error: invalid value of performFFT";

// The inverse scale: single precision 1/len; double precision 1/len with len
// first rounded to single.
inline float inverse_scale(float2*, int len) { return 1.0f / (float)len; }
// The pointer only selects the overload. Even lengths up to 2^25 pass through float unchanged;
// beyond that they may round, as 33554434 does to 33554432.
inline double inverse_scale(double2*, int len) { return 1.0 / (double)(float)len; }

// Releases a descriptor on every early return.
struct dft_guard {
  nyx_cpu::dft_handle h = nullptr;
  ~dft_guard() {
    if (h) nyx_cpu::dft_free_descriptor(&h);
  }
};

// The calling thread's cuFFT plans by device and shape while it keeps them
// (nyxFFTKeepPlans): making a plan costs more than a slice's transform.
// Plans belong to their thread, so no two threads ever share one.
struct plan_key {
  int device, len, count;
  cufftType type;
  bool operator==(const plan_key& o) const {
    return device == o.device && len == o.len && count == o.count && type == o.type;
  }
};

// The cache does not consult keeping itself: plan_lease reads the flag before it takes a plan or
// puts one back.
class plan_cache {
 public:
  bool keeping = false;
  ~plan_cache() { release(); }
  // Takes the kept plan of key out of the cache; false when there is none.
  bool take(const plan_key& key, cufftHandle* plan) {
    for (auto it = plans_.begin(); it != plans_.end(); ++it)
      if (it->first == key) {
        *plan = it->second;
        // Taking a plan out hands it to the lease, so a release during the call cannot destroy it,
        // and the later put appends it at the back as the most recently used.
        plans_.erase(it);
        return true;
      }
    return false;
  }
  // Keeps a plan that has served; the least recently used beyond a few
  // shapes goes.
  void put(const plan_key& key, cufftHandle plan) {
    // Room is made before the insertion: with 8 plans kept, a ninth first destroys the one at the
    // front.
    if (plans_.size() >= kMostPlans) {
      cufftDestroy(plans_.front().second);
      plans_.erase(plans_.begin());
    }
    plans_.emplace_back(key, plan);
  }
  void release() {
    for (const auto& p : plans_) cufftDestroy(p.second);
    plans_.clear();
  }
  // Destroys the kept plans of device (their work areas are device memory);
  // true when there was one.
  bool release(int device) {
    const size_t before = plans_.size();
    // erase answers the following element, so the iterator is advanced by hand only past plans of
    // other devices, which keep their order of use.
    for (auto it = plans_.begin(); it != plans_.end();) {
      if (it->first.device != device) {
        ++it;
        continue;
      }
      cufftDestroy(it->second);
      it = plans_.erase(it);
    }
    return plans_.size() != before;
  }

 private:
  static constexpr size_t kMostPlans = 8;
  std::vector<std::pair<plan_key, cufftHandle>> plans_;  // least recently used first
};

thread_local plan_cache t_plans;

// One call's plan: the thread's kept plan of the shape or a new one. After
// a successful call it goes back to the cache (when the thread keeps plans),
// otherwise it is destroyed: a failed call may leave it unusable.
class plan_lease {
 public:
  // Device 0 is a placeholder that open() replaces; when the thread keeps no plans the key is used
  // neither for a lookup nor for a put.
  plan_lease(int len, cufftType type, int count) : key_{0, len, count, type} {}
  ~plan_lease() {
    if (!open_) return;
    // cached_device_ is needed beside keeping: if the current device could not be read, the key
    // would file the plan under a device it may not belong to.
    if (done_ && t_plans.keeping && cached_device_)
      t_plans.put(key_, plan_);
    else
      cufftDestroy(plan_);
  }
  plan_lease(const plan_lease&) = delete;
  plan_lease& operator=(const plan_lease&) = delete;

  cufftResult open() {
    cached_device_ = t_plans.keeping && cudaGetDevice(&key_.device) == cudaSuccess;
    if (cached_device_ && t_plans.take(key_, &plan_)) {
      open_ = true;
      return CUFFT_SUCCESS;
    }
    // The plan's work area is allocated outside the allocation cache.
    cufftResult r =
        nyx_mem_cache::with_device_room([this] { return cufftPlan1d(&plan_, key_.len, key_.type, key_.count); },
                                        [](cufftResult e) { return e == CUFFT_ALLOC_FAILED; });
    // The plan may have been tried twice, the second time after idle blocks and this thread's kept
    // plans on the device were given up; r is the outcome of the last try.
    open_ = r == CUFFT_SUCCESS;
    return r;
  }
  cufftHandle handle() const { return plan_; }
  void done() { done_ = true; }

 private:
  plan_key key_;
  cufftHandle plan_ = 0;
  bool open_ = false, done_ = false, cached_device_ = false;
};

template <typename T, typename R>
bool calc_fft_gpu(T* data, int performFFT, int len, int count, R s) {
  NYX_LOG_CATEGORY(log, "nyxCalcFFT()");
  cufftType type;
  if constexpr (std::is_same<T, float2>::value) {
    type = CUFFT_C2C;
  } else if constexpr (std::is_same<T, double2>::value) {
    type = CUFFT_Z2Z;
  } else {
    log.error(kUnknownType);
    return false;
  }
  int direction;
  // The direction is checked before a plan is made or data is touched, so a zero performFFT leaves
  // data as it was.
  if (performFFT > 0) {
    direction = CUFFT_FORWARD;
  } else if (performFFT < 0) {
    direction = CUFFT_INVERSE;
  } else {
    log.error(kBadDirection);
    return false;
  }

  plan_lease plan(len, type, count);
  cufftResult r = plan.open();
  if (r != CUFFT_SUCCESS) {
    log.error("CUFFT error %d: Plan creation failed", (int)r);
    return false;
  }

  // Flipping odd inputs moves frequency zero to element len / 2. For len 4, the input 1, 1, 1, 1
  // becomes 1, -1, 1, -1, whose transform is 0, 0, 4, 0.
  cudaError e = nyx_gpu_finish(nyxFFTShift_cuda<T, R>(data, len, count, R(1)));
  if (e != cudaSuccess) {
    log.error("nyxFFTShift_cuda #1 returned error: %s", cudaGetErrorString(e));
    return false;
  }

  r = nyx_cufftExec(plan.handle(), data, data, direction);
  if (r != CUFFT_SUCCESS) {
    log.error("CUFFT error %d: Execution failed", (int)r);
    return false;
  }
  e = nyx_gpu_finish();
  if (e != cudaSuccess) {
    // r still says success here, so the message carries the fixed code CUFFT_EXEC_FAILED together
    // with the CUDA error text.
    log.error("CUFFT error %d: Execution failed (%s)", (int)CUFFT_EXEC_FAILED, cudaGetErrorString(e));
    return false;
  }

  // cuFFT does not scale, so the inverse is divided by len here. For len 4, inverting 0, 0, 4, 0
  // gives 4, -4, 4, -4, and the flip with scale 0.25 restores 1, 1, 1, 1.
  e = nyx_gpu_finish(nyxFFTShift_cuda<T, R>(data, len, count, performFFT < 0 ? s : R(1)));
  if (e != cudaSuccess) {
    log.error("nyxFFTShift_cuda #2 returned error: %s", cudaGetErrorString(e));
    return false;
  }
  plan.done();
  return true;
}

template <typename T, typename R>
bool calc_fft_cpu(T* data, int performFFT, int len, int count, R s) {
  NYX_LOG_CATEGORY(log, "nyxCalcFFT()");
  using namespace nyx_cpu;
  dft_precision precision;
  if constexpr (std::is_same<T, float2>::value) {
    precision = DFT_SINGLE;
  } else if constexpr (std::is_same<T, double2>::value) {
    precision = DFT_DOUBLE;
  } else {
    log.error(kUnknownType);
    return false;
  }

  dft_guard g;
  dft_status st = dft_create_descriptor(&g.h, precision, len);
  if (st != DFT_NO_ERROR) {
    log.error("error in DftiCreateDescriptor: %s", dft_error_message(st));
    return false;
  }
  st = dft_set_value(g.h, DFT_NUMBER_OF_TRANSFORMS, count);
  if (st != DFT_NO_ERROR) {
    log.error("error in DftiSetValue DFTI_NUMBER_OF_TRANSFORMS: %s", dft_error_message(st));
    return false;
  }
  // Columns lie back to back: with len 256, column 3 starts at element 768. The batch count and
  // the distance are both set before the commit, which prepares the descriptor with them.
  st = dft_set_value(g.h, DFT_INPUT_DISTANCE, len);
  if (st != DFT_NO_ERROR) {
    log.error("error in DftiSetValue DFTI_INPUT_DISTANCE: %s", dft_error_message(st));
    return false;
  }
  st = dft_commit_descriptor(g.h);
  if (st != DFT_NO_ERROR) {
    log.error("error in DftiCommitDescriptor: %s", dft_error_message(st));
    return false;
  }
  // The first write to data comes after the whole descriptor setup, so a failure up to this point
  // leaves the columns unchanged.
  if (!nyxFFTShift<T, R>(data, len, count, R(1))) {
    log.error("error in nyxFFTShift");
    return false;
  }
  if (performFFT > 0) {
    st = dft_compute_forward(g.h, data);
    if (st != DFT_NO_ERROR) {
      log.error("error in DftiComputeForward: %s", dft_error_message(st));
      return false;
    }
  } else if (performFFT < 0) {
    st = dft_compute_backward(g.h, data);
    if (st != DFT_NO_ERROR) {
      log.error("error in DftiComputeBackward: %s", dft_error_message(st));
      return false;
    }
  } else {
    log.error(kBadDirection);
    return false;
  }
  // The descriptor is given no scale of its own, so the inverse gets 1/len in this pass, as on the
  // GPU path.
  if (!nyxFFTShift<T, R>(data, len, count, performFFT < 0 ? s : R(1))) {
    log.error("error in nyxFFTShift");
    return false;
  }
  // Freed explicitly, not left to the guard, so that an error from the free reaches the caller;
  // data already holds the finished result then.
  st = dft_free_descriptor(&g.h);
  if (st != DFT_NO_ERROR) {
    log.error("error in DftiFreeDescriptor: %s", dft_error_message(st));
    return false;
  }
  return true;
}

}  // namespace

void nyxFFTKeepPlans() {
  // The lambda captures nothing: t_plans means the cache of whichever thread runs the hook, so
  // registering it again from another thread changes nothing.
  t_plans.keeping = true;
  // A library allocation that finds the device full may have the plans back.
  nyx_mem_cache::set_kept_memory_hook([](int device) { return t_plans.release(device); });
}

void nyxFFTReleasePlans() {
  t_plans.release();
  // The hook stays registered; with no plans left on this thread it answers false.
  t_plans.keeping = false;
}

template <typename T>
bool nyxCalcFFT(T* data, int performFFT, int len, int count, int useGPU) {
  NYX_LOG_CATEGORY(log, "nyxCalcFFT()");
  typedef typename real_of<T>::type R;
  // Alternating signs amount to a shift by len / 2 only when len is even.
  if (len % 2 != 0) {
    log.error(kOddLength, len);
    return false;
  }
  const R s = inverse_scale(data, len);
  if (useGPU != 0) return calc_fft_gpu<T, R>(data, performFFT, len, count, s);
  return calc_fft_cpu<T, R>(data, performFFT, len, count, s);
}

template <typename T, typename R>
bool nyxFFTShift(T* data, int len, int count, R scale) {
  NYX_LOG_CATEGORY(log, "nyxFFTShift()");
  if (len % 2 != 0) {
    log.error(kOddLength, len);
    return false;
  }
  // A negative len counts as zero, so no element is touched.
  const size_t n = len > 0 ? (size_t)len : 0;
  for (int c = 0; c < count; ++c) {
    // The offset is formed in size_t, because 65536 columns of 65536 values would overflow an int.
    T* col = data + (size_t)c * n;
    if (scale == R(1)) {
      for (size_t j = 0; j + 1 < n; j += 2) {
        col[j + 1].x = -col[j + 1].x;
        col[j + 1].y = -col[j + 1].y;
      }
    } else {
      // Sign and scale are merged into one multiplication per component: with scale 0.25, the
      // values 8, 8, 8, 8 become 2, -2, 2, -2.
      const R neg = -scale;
      for (size_t j = 0; j + 1 < n; j += 2) {
        col[j].x *= scale;
        col[j].y *= scale;
        col[j + 1].x *= neg;
        col[j + 1].y *= neg;
      }
    }
  }
  return true;
}

template <typename T>
bool nyxShiftRoPe(T* data, size_t dim1, size_t dim2, size_t dim3, int PEShift, int ROShift, int performFFT,
                  size_t centerLine, size_t band, int shiftFactor, int clin, int useGPU, double phaseOffset) {
  NYX_LOG_CATEGORY(log, "nyxShiftRoPe()");
  if (ROShift >= 1) {
    log.error("nyxShiftRoPe ERROR: Readout shifting not currently implemented!");
    return false;
  }
  // The GPU launcher is given no clin, so it could not phase a single line by its true position.
  // The refusal comes before the transform and also covers calls that want only the transform.
  if (useGPU != 0 && dim3 == 1) {
    log.error("nyxShiftRoPe ERROR: CUDA support from scan functor not enabled (clin = %d)", clin);
    return false;
  }
  // A nonzero phaseOffset is enough by itself: the lines then get a constant phase even when slope
  // stays 0.
  const bool apply = phaseOffset != 0.0 || (shiftFactor != 0 && band != 0 && PEShift > 1);
  double slope = 0.0;
  // The range test also keeps a zero PEShift out of the division. With shiftFactor 1, band 1 and
  // PEShift 4 the slope is -pi/2 per line, so the line two past the centre turns by -pi.
  if (shiftFactor != 0 && band != 0 && (PEShift > 1 || PEShift < -1)) {
    const double minus_two_pi = -6.283185307179586;
    slope = (double)shiftFactor * minus_two_pi * (double)band / (double)PEShift;
  }

  if (performFFT != 0) {
    // Each channel of each line is one column: 8 channels and 128 lines make 1024 transforms of
    // length dim1.
    const int count = (int)(uint32_t)((uint32_t)dim3 * (uint32_t)dim2);
    if (!nyxCalcFFT<T>(data, performFFT, (int)dim1, count, useGPU)) {
      log.error("nyxShiftRoPe: nyxCalcFFT returned error");
      return false;
    }
  }
  if (!apply) return true;

  if (useGPU != 0) {
    cudaError e =
        nyx_gpu_finish(nyx_apply_shift_cuda<T>(data, dim1, dim2, dim3, dim1, dim2, centerLine, slope, phaseOffset));
    if (e != cudaSuccess) {
      log.error("nyx_apply_shift_cuda returned error: %s", cudaGetErrorString(e));
      return false;
    }
    return true;
  }

  // A line spans all its channels, which therefore share one phase. dim1 * dim2 must fit an int,
  // the type nyx_mulCVec is given for the length.
  const size_t line_len = dim1 * dim2;
  for (size_t i = 0; i < dim3; ++i) {
    T* line = data + i * line_len;
    // A negative clin survives the casts: with clin -3 and centre 5, the 32-bit difference below
    // is -8.
    const size_t l = dim3 == 1 ? (size_t)(ptrdiff_t)clin : i;
    // The difference of the low 32 bits, signed: a centre above l is negative.
    const int32_t d = (int32_t)((uint32_t)l - (uint32_t)centerLine);
    const double phi = (double)d * slope + phaseOffset;
    double sn, cs;
    sincos(phi, &sn, &cs);
    // The factor is built in double precision for float2 data too.
    const double2 c = make_double2(cs, sn);
    if (!nyx_mulCVec(line, c, line, (int)line_len)) {
      log.error("nyx_mulCVec returned error");
      // Lines before i already carry their phase when this returns, so repeating the call on the
      // same data would apply it to them twice.
      return false;
    }
  }
  return true;
}

template <typename T>
bool nyxShiftRoPe(T* data, size_t dim1, size_t dim2, size_t dim3, int PEShift, int ROShift, int performFFT,
                  size_t centerLine, size_t band, int shiftFactor, int useGPU, double phaseOffset) {
  return nyxShiftRoPe<T>(data, dim1, dim2, dim3, PEShift, ROShift, performFFT, centerLine, band, shiftFactor, 0, useGPU,
                         phaseOffset);
}

template <typename T>
bool nyxShiftRoPe(CM_Array<T> data, int PEShift, int ROShift, int performFFT, size_t centerLine, size_t band,
                  int shiftFactor, int useGPU, double phaseOffset) {
  // The view is passed by value, but the work is done in the memory its pointer refers to.
  return nyxShiftRoPe<T>(data.getPtr(), data.getDimLen(1), data.getDimLen(2), data.getDimLen(3), PEShift, ROShift,
                         performFFT, centerLine, band, shiftFactor, useGPU, phaseOffset);
}

// The template bodies exist only in this source file, so callers elsewhere can link just the types
// listed below; R must be the real type that real_of gives for T.
#define NYX_FFT_INSTANTIATE(T, R)                                                                                  \
  template bool nyxCalcFFT<T>(T*, int, int, int, int);                                                             \
  template bool nyxFFTShift<T, R>(T*, int, int, R);                                                                \
  template bool nyxShiftRoPe<T>(T*, size_t, size_t, size_t, int, int, int, size_t, size_t, int, int, int, double); \
  template bool nyxShiftRoPe<T>(T*, size_t, size_t, size_t, int, int, int, size_t, size_t, int, int, double);      \
  template bool nyxShiftRoPe<T>(CM_Array<T>, int, int, int, size_t, size_t, int, int, double);

NYX_FFT_INSTANTIATE(float2, float)
NYX_FFT_INSTANTIATE(double2, double)
