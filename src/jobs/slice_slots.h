// The slot life of a slice: its size, the single-band slices of a multiband
// slice's bands, and the steps through which those bands' image slots pass
// from upload (ready) through unaliasing (claimed, finished) to the release
// of the multiband data. The request handler, both drivers and the test
// fixtures go through here; the job manager's accessors do the locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jobs/job_manager.h"

namespace slice_slots {

typedef job_manager::worker_ptr worker_ptr;
typedef boost::shared_ptr<nyx_data<float2>> slice_buffer;

// Complex samples of one slice body: nCols x nLines x nChannels.
size_t slice_elements(const job_info& job);
// Bytes of one slice body (two 32-bit floats a sample).
size_t slice_bytes(const job_info& job);

// Band b (from 0) of multiband slice mb is single-band slice mb + b x nMBSlices.
inline int64_t band_slice(int64_t mb, int64_t b, int64_t nMBSlices) { return mb + b * nMBSlices; }
int64_t band_slice(const job_info& job, int64_t mb, int64_t b);
// The multiband slice that single-band slice sb belongs to, and its band.
int64_t group_of(const job_info& job, int64_t sb);
int64_t band_of(const job_info& job, int64_t sb);

// Bytes an upload holds against the memory budget from its head on, as the
// account charges them: the slice (pinned: the buffer is page-locked), and
// what stays once it is calculated: for a reference its share of its
// group's kernel, for a multiband slice the images of its bands, which stay
// until they are fetched.
size_t upload_budget(const job_info& job, bool multiband, bool pinned);

// A buffer with a host copy of one slice of the job, pinned when the server
// runs GPU threads, to be filled and then stored whole; with pay, it takes
// its host copy's bytes out of it. Null, with what set to the thrown text,
// when the memory cannot be had.
slice_buffer new_slice_buffer(const job_manager& manager, const job_info& job, const char** what,
                              nyx_mem::reservation* pay = nullptr);

// A reference slice, completely filled, put into its slot whole: 1 stored,
// 2 the slot already holds data, 0 no slot (see job_manager::put_SBRawData).
// Once stored, the group's kernel holds kernel_share.
int store_sb_slice(job_manager& manager, const worker_ptr& worker, int64_t echo, int64_t sb, const slice_buffer& filled,
                   nyx_mem::reservation* kernel_share = nullptr);

// Where a walk over the bands of one multiband slice stopped.
struct band_walk {
  enum outcome { done, wrong_state, refused } result = done;
  int64_t band = 0;  // from 0
  int64_t sb = 0;    // its single-band slice
  explicit operator bool() const { return result == done; }
};

// A multiband slice, completely filled, put into its slot whole (stored:
// as job_manager::put_MBRawData; the images' shares of held go to their
// slots), then every band's image slot moved from empty to raw data ready.
struct mb_store {
  int stored = 0;
  band_walk bands;  // looked at when stored is 1
};
mb_store store_mb_slice(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep,
                        const slice_buffer& filled, nyx_mem::reservation* held = nullptr);
// Every band's image slot from raw data ready to processing (the unaliasing
// takes the slice).
band_walk claim_bands(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep);
// Every band's image buffer in band order, held in held and handed out as
// plain pointers in out; stops at the first band without a slot.
band_walk band_buffers(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep,
                       std::vector<slice_buffer>& held, std::vector<nyx_data<float2>*>& out);
// Every band's image slot to finished (its result is complete).
band_walk finish_bands(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep);
// The multiband data are no longer needed once every band is finished.
void release_mb_slice(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep);

}  // namespace slice_slots
