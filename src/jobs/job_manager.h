// The job manager: the one shared registry of the server. It holds every job
// since start, every worker (one client process joined to one job), the
// per-slice data slots of each job with their states, the calculation queue
// and the figures recorded at start-up.
//
// Locks: when workers_mutex and jobs_mutex are both held, workers_mutex is
// taken first. Slot lookups, status reads and the release of a closed job's
// slots happen under jobs_mutex; slot status changes hold their own status
// lock with jobs_mutex inside it. Every slot operation answers null, 0 or
// nothing for a job that may not be touched and for an index outside the
// job's shape, and never throws on argument values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#include "jobs/calculation_event.h"
#include "jobs/gpu_devices.h"
#include "jobs/job_params.h"
#include "jobs/locking_queue.h"
#include "jobs/memory_waits.h"
#include "jobs/result_waiters.h"
#include "jobs/waiting_events.h"
#include "platform/gpu/nyx_gpu.h"

// State of a data slot. Kernel slots go empty, processing, finished;
// unaliased-image slots go empty, data_ready, processing, finished; raw slots
// stay empty (whether they hold data is told by holds_data).
// Fixed underlying type: a setter stores any int it is given.
enum job_status : int {
  status_invalid = 0,          // job may not be touched, or no such slot
  status_already_started = 1,  // kernel slot asked for processing when already past data_ready
  status_empty = 2,
  status_data_ready = 3,
  status_processing = 4,
  status_finished = 5,
};

// One data slot. Default construction, copy construction and copy
// assignment all give a fresh empty buffer named "data", status_empty and unset
// times; the source is not read. So filling an array with copies of one
// prototype gives every slot a buffer of its own, and an array must never be
// moved or resized once built.
template <typename T>
class data_struct {
 public:
  data_struct() : data(boost::make_shared<nyx_data<T>>("data")), status(status_empty) {}
  data_struct(const data_struct&) : data_struct() {}
  data_struct& operator=(const data_struct&) {
    data = boost::make_shared<nyx_data<T>>("data");
    status = status_empty;
    time_start = boost::posix_time::ptime();
    time_end = boost::posix_time::ptime();
    holds_data = false;
    return *this;
  }

  // Never null. What it holds in the memory account is the buffer's own
  // (a stored upload's share, the result or kernel an upload paid for), so
  // that it lives exactly as long as the buffer.
  boost::shared_ptr<nyx_data<T>> data;
  job_status status;
  boost::posix_time::ptime time_start;  // set on entering 4
  boost::posix_time::ptime time_end;    // set on entering 5
  // Raw slots: a stored upload, from its store to its release. Read and
  // written under jobs_mutex, never told by the buffer, which the
  // calculations change meanwhile.
  bool holds_data = false;
};

// Slots [echo][group][member] of one plane. A group is one multiband slice's
// worth of slots; it is built on its first use (find_or_make) and answers as
// absent until then, so a job costs memory in proportion to what it was
// sent, not to its limits. All access under jobs_mutex.
template <typename T>
class slot_plane {
 public:
  void shape(int64_t n_echoes, int64_t n_groups, int64_t group_size) {
    n_echoes_ = n_echoes;
    n_groups_ = n_groups;
    group_size_ = group_size;
    groups_.reset(new group_ptr[static_cast<size_t>(n_echoes * n_groups)]);
  }
  // Drops every slot, built or not; afterwards no index lies in the shape.
  void clear() {
    groups_.reset();
    n_echoes_ = n_groups_ = group_size_ = 0;
  }
  // 0-based indices.
  bool in_shape(int64_t echo, int64_t group, int64_t member) const {
    return echo >= 0 && echo < n_echoes_ && group >= 0 && group < n_groups_ && member >= 0 && member < group_size_;
  }
  // The slot, or null when outside the shape or its group is untouched.
  data_struct<T>* find(int64_t echo, int64_t group, int64_t member) const {
    if (!in_shape(echo, group, member)) return nullptr;
    data_struct<T>* block = groups_[static_cast<size_t>(echo * n_groups_ + group)].get();
    return block ? &block[member] : nullptr;
  }
  // The slot, building its group when untouched; null outside the shape.
  data_struct<T>* find_or_make(int64_t echo, int64_t group, int64_t member) {
    if (!in_shape(echo, group, member)) return nullptr;
    group_ptr& block = groups_[static_cast<size_t>(echo * n_groups_ + group)];
    if (!block) block.reset(new data_struct<T>[static_cast<size_t>(group_size_)]);
    return &block[member];
  }
  size_t built_slots() const {
    size_t n = 0;
    for (int64_t g = 0; g < n_echoes_ * n_groups_; ++g) n += groups_[static_cast<size_t>(g)] ? 1 : 0;
    return n * static_cast<size_t>(group_size_);
  }
  bool shaped() const { return n_echoes_ != 0; }
  int64_t n_echoes() const { return n_echoes_; }
  int64_t width() const { return n_groups_ * group_size_; }

 private:
  typedef std::unique_ptr<data_struct<T>[]> group_ptr;
  int64_t n_echoes_ = 0;
  int64_t n_groups_ = 0;
  int64_t group_size_ = 0;
  std::unique_ptr<group_ptr[]> groups_;  // [echo][group]
};

// One plane of slots for every repetition up to the limit of a job, each
// made on its repetition's first use.
template <typename T>
class rep_slot_array {
 public:
  static constexpr int64_t max_reps = 4096;

  void shape(int64_t n_echoes, int64_t n_groups, int64_t group_size) {
    n_echoes_ = n_echoes;
    n_groups_ = n_groups;
    group_size_ = group_size;
    reps_.clear();
    reps_.resize(static_cast<size_t>(max_reps));
  }
  void clear() {
    std::vector<std::unique_ptr<slot_plane<T>>>().swap(reps_);
    n_echoes_ = n_groups_ = group_size_ = 0;
  }
  // 0-based indices.
  bool in_shape(int64_t rep, int64_t echo, int64_t group, int64_t member) const {
    return rep >= 0 && rep < static_cast<int64_t>(reps_.size()) && echo >= 0 && echo < n_echoes_ && group >= 0 &&
           group < n_groups_ && member >= 0 && member < group_size_;
  }
  data_struct<T>* find(int64_t rep, int64_t echo, int64_t group, int64_t member) const {
    if (!in_shape(rep, echo, group, member)) return nullptr;
    const slot_plane<T>* plane = reps_[static_cast<size_t>(rep)].get();
    return plane ? plane->find(echo, group, member) : nullptr;
  }
  data_struct<T>* find_or_make(int64_t rep, int64_t echo, int64_t group, int64_t member) {
    if (!in_shape(rep, echo, group, member)) return nullptr;
    std::unique_ptr<slot_plane<T>>& plane = reps_[static_cast<size_t>(rep)];
    if (!plane) {
      std::unique_ptr<slot_plane<T>> made(new slot_plane<T>);
      made->shape(n_echoes_, n_groups_, group_size_);
      plane = std::move(made);
    }
    return plane->find_or_make(echo, group, member);
  }
  size_t built_slots() const {
    size_t n = 0;
    for (const auto& plane : reps_) n += plane ? plane->built_slots() : 0;
    return n;
  }
  int64_t n_echoes() const { return n_echoes_; }
  int64_t width() const { return n_groups_ * group_size_; }

 private:
  int64_t n_echoes_ = 0;
  int64_t n_groups_ = 0;
  int64_t group_size_ = 0;
  std::vector<std::unique_ptr<slot_plane<T>>> reps_;
};

class worker_info;

// One job. nSB = nBands x nMBSlices single-band slices.
class job_info : public job_params {
 public:
  std::string job_id;                                   // STARTJOB target; "_closed" appended when the job closes
  size_t job_number;                                    // 1-based creation number
  std::vector<boost::shared_ptr<worker_info>> workers;  // joining order; emptied in place at close
  int status;                                           // 0 active, -1 completed, anything else an error code
  boost::posix_time::ptime time_created;
  boost::posix_time::ptime time_last_activity;

  // Single-band slices are grouped by multiband slice (the bands of one
  // group), kernels nBands to a group along the row.
  slot_plane<float2> sb_raw;             // [echo][single-band slice]
  slot_plane<float2> grappa_kernel;      // [echo][multiband slice], nSB wide; holds the kernel status
  slot_plane<double2> grappa_kernel_dp;  // [echo][multiband slice], nSB wide
  rep_slot_array<float2> mb_raw;         // [rep][echo][multiband slice], one slot a group
  rep_slot_array<float2> unwrapped_img;  // [rep][echo][single-band slice], grouped as sb_raw

  // Every STARTJOB parameter (job_params), after the defaults are resolved.
  int precision_mode;  // 0 "sp", 1 "dp->sp", 2 "dp"; larger values kept as received
  bool save_only;      // accepted only for saving files: no slots

  // Working memory of one calculation, [0 kernel, 1 unaliasing][0 CPU, 1
  // GPU place] (calculation_memory); set at creation, then only read.
  size_t calc_need[2][2] = {{0, 0}, {0, 0}};
  // The largest of them, kept free of slice data while the job is active
  // (under jobs_mutex).
  nyx_mem::calculation_reserve calc_reserve;
  // Set once the job stops being active, before its waiting events are
  // handed back: a calculation that would wait for memory then need not.
  std::atomic<bool> ended{false};
};

// One client process joined to one job.
class worker_info {
 public:
  boost::shared_ptr<job_info> job;  // set at creation, never changed
  size_t worker_id;                 // 1-based position in job_manager::workers
  size_t worker_no;                 // 1-based number within its job
  size_t job_number;                // the job's job_number (the queue order compares it)
  bool active;
  boost::posix_time::ptime time_created;
  boost::posix_time::ptime time_last_seen;
};

typedef locking_queue<calculation_event, calculation_schedule> calculation_queue;

class job_manager {
 public:
  typedef boost::shared_ptr<worker_info> worker_ptr;
  typedef boost::shared_ptr<job_info> job_ptr;

  job_manager();
  ~job_manager();
  job_manager(const job_manager&) = delete;
  job_manager& operator=(const job_manager&) = delete;

  // ---- creating and joining -------------------------------------------------
  // Opens a new job or joins the open job with the same id; answers the
  // worker id, 0 when refused. May throw "cuda" when a GPU's memory figures
  // cannot be read.
  size_t create_new_job(const char* job_id, const char* process_name, int nBands, int nMBSlices, int nEchoes, int nCols,
                        int nLines, int nChannels, int KernelSize, int PEShift, int ROShift, int SBShiftPEFactor,
                        int MBShiftPEFactor, int FakeKernelCalcDelay, int FakeUnwrapCalcDelay, int nBandsPerKernel,
                        int RegularizationAlgo, const std::string& host, int DoublePrecisionKernelCalc,
                        bool PerformRoFT, bool LeakBlockKernel, bool KernelFirstEchoOnly, bool FixKernelScaling,
                        bool SendACKs, bool SaveToFile);
  // The same with the parameters as one value (defaults not yet resolved).
  size_t create_new_job(const char* job_id, const char* process_name, job_params params, bool SaveToFile);
  // First job with exactly this id: the job when active; null otherwise, with
  // *duplicate set when the job is not active. Caller holds both locks.
  job_ptr find_job(const char* job_id, bool* duplicate);

  // ---- ending ---------------------------------------------------------------
  // Marks the worker finished; true when this closed its job.
  bool end_job(const worker_ptr& worker);

  // ---- status page ----------------------------------------------------------
  // Appends the status table fragment. May throw "cuda" (GPU rows).
  void dump_status(std::string& html);

  // ---- slot lookups (indices 1-based) ----------------------------------------
  boost::shared_ptr<nyx_data<float2>> get_ptr_SBRawData(const worker_ptr& worker, int64_t echo, int64_t sb_slice);
  // Puts a completely filled reference buffer into its slot, so that no
  // other thread ever sees it half filled: 1 stored, 2 the slot already holds
  // data, 0 no slot (the job may not be touched, or out of shape). Once
  // stored, the group's kernel buffer holds kernel_share (when given and
  // the kernel is not begun), for the kernel it will keep.
  int put_SBRawData(const worker_ptr& worker, int64_t echo, int64_t sb_slice,
                    const boost::shared_ptr<nyx_data<float2>>& filled, nyx_mem::reservation* kernel_share = nullptr);
  boost::shared_ptr<nyx_data<float2>> get_ptr_MBRawData(const worker_ptr& worker, int64_t mb_slice, int64_t echo,
                                                        int64_t rep);
  // The same for a multiband slice; results (when given) goes to the image
  // buffers of its bands in equal shares, for the images its unaliasing will
  // leave there (to the untouched ones only).
  int put_MBRawData(const worker_ptr& worker, int64_t mb_slice, int64_t echo, int64_t rep,
                    const boost::shared_ptr<nyx_data<float2>>& filled, nyx_mem::reservation* results = nullptr);
  // Whether a raw slot (a reference, or with multiband a multiband slice)
  // could take an upload: 1 free, 2 it holds data, 0 no slot (as the puts
  // answer). Told by the slot, never by its buffer.
  int raw_slot_state(const worker_ptr& worker, bool multiband, int64_t slice, int64_t echo, int64_t rep = 0);
  boost::shared_ptr<nyx_data<float2>> get_ptr_MBUnwrappedImg(const worker_ptr& worker, int64_t sb_slice, int64_t echo,
                                                             int64_t rep, boost::posix_time::ptime* time_end = nullptr);
  boost::shared_ptr<nyx_data<float2>> get_ptr_GRAPPAKernel(const worker_ptr& worker, int64_t echo, int64_t mb_slice,
                                                           boost::posix_time::ptime* time_end = nullptr);
  // Double-precision kernel; the bool only selects this overload.
  boost::shared_ptr<nyx_data<double2>> get_ptr_GRAPPAKernel(const worker_ptr& worker, int64_t echo, int64_t mb_slice,
                                                            bool dp, boost::posix_time::ptime* time_end = nullptr);

  // ---- slot status -----------------------------------------------------------
  int get_status_MBUnwrapping(const worker_ptr& worker, int64_t sb_slice, int64_t echo, int64_t rep);
  // processing: only from data_ready or below; finished: from anything but
  // finished; other values stored.
  int set_status_MBUnwrapping(const worker_ptr& worker, int64_t sb_slice, int64_t echo, int64_t rep, int status);
  // processing: from data_ready or below, else answers already_started;
  // finished: only from processing; other values stored.
  int set_status_CalculatingGRAPPAKernel(const worker_ptr& worker, int64_t echo, int64_t mb_slice, int status, bool dp);
  int get_status_CalculatingGRAPPAKernel(const worker_ptr& worker, int64_t echo, int64_t mb_slice, bool dp);

  // ---- buffer releases (also for failed jobs; never for save-only ones) ------
  // Each gives the slot's share of the memory budget back with its data.
  void free_MBUnwrappedImg(const worker_ptr& worker, int64_t sb_slice, int64_t echo, int64_t rep);
  void free_MBRawData(const worker_ptr& worker, int64_t mb_slice, int64_t echo, int64_t rep);
  void free_SBRawData(const worker_ptr& worker, int64_t echo, int64_t sb_slice);

  // ---- jobs and workers --------------------------------------------------------
  // The worker's job when the worker and job exist and the job is active.
  job_ptr getValidJobPtr(const worker_ptr& worker);
  worker_ptr get_worker_info(size_t worker_id, bool no_update = false);
  void update_worker(const worker_ptr& worker, boost::posix_time::ptime* t = nullptr);
  // Fails an active job with code; a job that is already completed or failed
  // keeps its status.
  void set_error(const worker_ptr& worker, int code);
  int get_error(const worker_ptr& worker);  // -1 for no worker or job
  size_t get_n_active_jobs();
  // A calculation thread's count of active jobs for its cleanup event. The
  // threads of a cleanup, and the next new job, wait (10 ms at most after
  // the cleanup, holding no lock) until every thread has counted.
  size_t active_jobs_at_cleanup();

  // ---- waiting unaliasing events ----------------------------------------------
  // Parks an unaliasing event whose kernel is not stored yet beside the queue
  // until the kernel is stored, the job stops being active or the wait limit
  // passes. False when by now the kernel is stored or the job is no longer
  // active: the caller queues it again.
  bool park_unwrap(const calculation_event& e);
  // Parks an event whose calculation needs `need` bytes of working memory
  // that the account cannot give now, until memory given back leaves room
  // for it or its job stops being active. False when by now it fits or the
  // job is no longer active: the caller queues it again.
  bool park_for_memory(const calculation_event& e, size_t need);
  // The idle blocks of device have expired in the allocation cache: the
  // first thread of the device is asked to free them (a trim request).
  void request_trim(int device);

  // ---- fields -------------------------------------------------------------------
  boost::posix_time::ptime start_time;  // set by the server at start-up
  calculation_queue event_queue;
  size_t total_gpu_threads;
  size_t cpu_threads;
  size_t io_timeout_seconds = 0;  // connection deadline (status page); 0: none set
  std::vector<nyx_gpu_info> gpus_in_use;
  gpu_device_health device_health;  // devices whose threads have stopped for good
  std::vector<job_ptr> jobs;        // every job since start, creation order
  std::vector<worker_ptr> workers;  // worker id = position + 1; entries of closed jobs empty

  boost::mutex jobs_mutex;
  boost::mutex workers_mutex;
  boost::mutex unwrap_status_mutex;
  boost::mutex kernel_status_mutex;
  boost::mutex raw_free_mutex;
  boost::mutex image_free_mutex;

  // Unaliasing events waiting for their kernel, and calculations waiting
  // for working memory; they go back into event_queue, which is declared
  // before and so outlives them.
  waiting_events waiting;
  memory_waits memory_waiting;
  // Requests waiting for their slice, told when a slot is finished or a job
  // stops being active. Shared: a request that outlives the manager still
  // takes its registration back.
  boost::shared_ptr<result_waiters> result_waits;

 private:
  // The worker's job when it may be touched (active, not save-only); caller
  // holds jobs_mutex.
  job_info* touchable_job(const worker_ptr& worker);
  // The job is no longer active: its reserve goes, and its waiting events
  // are handed back (ended first, under jobs_mutex; hand_back without it).
  static void mark_ended(job_info& job);
  void hand_back_waiting(size_t job_number);
  // The count of threads still to read active_jobs_at_cleanup after the last
  // cleanup, and the moment after which a new job no longer waits for them.
  void wait_for_cleanup_counts();
  boost::mutex cleanup_mutex;
  boost::condition_variable cleanup_counted;
  size_t cleanups_pending = 0;
  nyx_clock::steady_point cleanup_wait_until;
  size_t expiry_listener_ = 0;
  // Looks a slot up under jobs_mutex and releases its buffer's copies under
  // release_mutex; any job status, never a save-only job.
  template <typename Lookup>
  void release_buffer(const worker_ptr& worker, boost::mutex& release_mutex, Lookup lookup);
};
