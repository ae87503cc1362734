// Order of the stages, their DEBUG lines and the work buffers' lives: every
// temporary is created and released by name at its stage, on the CPU and on
// a device (where allocations log too).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/nyx_clock.h"
#include "grappa/grappa_test_env.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "grappa/mb_grappa_resolve.h"
#include "support/log_capture.h"
#include "support/synthetic_slices.h"

namespace {

using boost::posix_time::ptime;
using nyx_test::log_capture;
using nyx_test::slice_geometry;
using nyx_test::slice_t;

// The lines of the algorithm's own category, with "+name" for an allocation
// and "-name" for a release of one of the named buffers.
std::vector<std::string> trace(const std::string& category, const std::set<std::string>& buffers) {
  // Lines of the algorithm's own category pass through unchanged, so its DEBUG text and the buffer
  // marks end up in one list, in the order they were logged.
  std::vector<std::string> out;
  for (const nyx_test::log_line& l : log_capture::instance().lines()) {
    if (l.category == category) {
      out.push_back(l.message);
      continue;
    }
    // The buffer name is the text before the first colon: "TT1: attempting to allocate ..."
    // becomes "+TT1". A message without a colon is taken whole as the name. Names outside the set
    // are dropped, so buffers the test does not ask for cannot disturb the comparison.
    const std::string name = l.message.substr(0, l.message.find(':'));
    if (!buffers.count(name)) continue;
    // Of the allocation category only the attempt line counts, so further lines it may log for the
    // same buffer do not add a second "+".
    if (l.category == "nyx_data::allocate()" && l.message.find(": attempting to allocate") != std::string::npos)
      out.push_back("+" + name);
    else if (l.category == "nyx_data::release_mem()")
      out.push_back("-" + name);
  }
  return out;
}

// One string with a line per entry, because gtest prints a line-by-line diff when two multi-line
// strings differ.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "  " + x + "\n";
  return s;
}

slice_geometry geometry() {
  slice_geometry g;
  g.nCols = 16;
  g.nLines = 14;
  g.nChannels = 2;
  g.nBands = 2;
  return g;
}

// Runs the unaliasing at both places and compares its whole log with a list built by hand. The
// weights are zero, since only the order of the stages is checked here and not the image values.
TEST(GrappaLifecycle, UnaliasingStagesAndWorkBuffersInOrder) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry();
  // V = 3 * 3 * 2 = 18 coefficients for each target channel of each band, so the weights take 18 *
  // 2 * 2 = 72 elements.
  const size_t K = 3, V = K * K * g.nChannels;
  const slice_t mb = nyx_test::make_mb_slice(nyx_test::make_sb_slices(g), g, 1, 0, 0);
  for (int idx : {0, 1}) {
    SCOPED_TRACE(grappa_test::place_name(idx));
    nyx_data<float2> mbd("mb");
    mbd.allocate(g.elements(), 0, false);
    std::copy(mb.begin(), mb.end(), mbd.get(0));
    nyx_data<double2> wsd("ws");
    wsd.allocate(V * g.nBands * g.nChannels, idx, false);
    wsd.memset(0, idx);
    // The slice is filled on the host first and then copied; the pointer for place idx is taken
    // further down, after this copy.
    if (idx) mbd.copy_to(idx);
    std::vector<std::unique_ptr<nyx_data<float2> > > bands;
    std::vector<nyx_data<float2>*> out;
    for (size_t b = 0; b < g.nBands; ++b) {
      bands.emplace_back(new nyx_data<float2>("band"));
      out.push_back(bands.back().get());
    }
    // The caller sets stamps 0 and 1. The copy t1 shows afterwards that the calculation left stamp
    // 1 alone and wrote from stamp 2 on.
    ptime times[6];
    times[0] = times[1] = nyx_clock::local_now();
    const ptime t1 = times[1];
    // Clearing directly before the call drops the lines of the set-up and, in the second pass,
    // those of the CPU run, which would otherwise stand in front of the device's.
    log_capture::instance().clear();
    CM_Array<float2> mbv(mbd.get(idx), g.nCols, g.nChannels, g.nLines, 1);
    CM_Array<double2> wsv(wsd.get(idx), V, g.nBands * g.nChannels, 1, 1);
    ASSERT_TRUE(GRAPPA_MB2aa_resolve<double2>(mbv, wsv, K, g.nBands, 2, 0, -1, g.nLines / 2, times, 0, out, idx,
                                              idx ? dev.handle() : nullptr, true, 1, 1))
        << log_capture::instance().dump();
    const std::string gpu = "gpu" + std::to_string(idx);
    std::vector<std::string> want = {"applying backward roft " + gpu, "creating padded array"};
    // Only the device list has "+" entries. The "-" entries are expected at both places, so the
    // CPU run still proves where each buffer ends.
    if (idx) want.push_back("+padRedData");
    want.insert(want.end(), {"copying mbraw -> padded array", "creating localSrc object"});
    if (idx) want.push_back("+localSrc");
    want.insert(want.end(), {"sorting reduced data", "-padRedData", "calculating TT1=src*ws1"});
    if (idx) want.push_back("+TT1");
    // At most two of the four named buffers are alive at any time: localSrc goes before resolved
    // comes, and TT1 goes once the result is copied. Releasing later would raise the peak memory
    // and fail here.
    want.push_back("-localSrc");
    if (idx) want.push_back("+resolved");
    want.insert(want.end(), {"copy from result", "-TT1"});
    for (size_t b = 0; b < g.nBands; ++b)
      want.insert(want.end(), {"copy band " + std::to_string(b), "shift band " + std::to_string(b),
                               "band " + std::to_string(b) + ": applying forward roft " + gpu});
    // resolved has to outlive the loop, because every band is copied out of it.
    want.push_back("-resolved");
    EXPECT_EQ(joined(want), joined(trace("GRAPPA_MB2aa_resolve()", {"padRedData", "localSrc", "TT1", "resolved"})));
    EXPECT_EQ(t1, times[1]);
    // Equal stamps are allowed, as two stages may fall into one tick of the clock.
    for (int i = 2; i <= 5; ++i) EXPECT_LE(times[i - 1], times[i]) << i;
  }
}

// Runs the plain and the leak-block kernel at both places with two regularization choices, eight
// runs in all, each on fresh reference slices and with its own cleared log.
TEST(GrappaLifecycle, KernelStagesAndTemporariesInOrder) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry();
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  // One set serves both variants: SBsum is expected only in the plain one and CMKprod only in the
  // leak-block one. A buffer of the wrong variant therefore shows up in the trace.
  const std::set<std::string> names = {"src", "SBsum", "target", "CMKprod", "CMKtmp", "CMK"};
  for (int idx : {0, 1})
    for (bool leak : {false, true})
      for (int reg : {1, 3}) {
        SCOPED_TRACE(testing::Message() << grappa_test::place_name(idx) << " leak " << leak << " reg " << reg);
        std::vector<boost::shared_ptr<nyx_data<float2> > > bufs;
        for (size_t b = 0; b < g.nBands; ++b) {
          bufs.push_back(boost::make_shared<nyx_data<float2> >("ref"));
          bufs.back()->allocate(g.elements(), 0, false);
          std::copy(sb[b].begin(), sb[b].end(), bufs.back()->get(0));
          if (idx) bufs.back()->copy_to(idx);
        }
        auto ws = boost::make_shared<nyx_data<double2> >("ws");
        // Unlike in the unaliasing, the caller sets only stamp 0; the calculation fills 1 to 6.
        ptime times[7];
        times[0] = nyx_clock::local_now();
        const ptime t0 = times[0];
        log_capture::instance().clear();
        const size_t K = 3, el = g.nLines / 2;
        const bool ok = leak ? GRAPPA_MB2aa_calcWeights_blocking<double2>(
                                   bufs, K, g.nCols, g.nLines, g.nChannels, g.nBands, 2, 0, 1, el, times, 0, ws, idx,
                                   idx ? dev.handle() : nullptr, reg, false, true, 1)
                             : GRAPPA_MB2aa_calcWeights<double2>(bufs, K, g.nCols, g.nLines, g.nChannels, g.nBands, 2,
                                                                 0, 1, el, times, 0, ws, idx,
                                                                 idx ? dev.handle() : nullptr, reg, false, true, 1);
        ASSERT_TRUE(ok) << log_capture::instance().dump();
        std::vector<std::string> want;
        // With 14 lines el is 7, so the first entry on the CPU reads "band 0: applying shift sl2
        // ro0 el7 sbfct1 gpu0".
        for (size_t b = 0; b < g.nBands; ++b)
          want.push_back("band " + std::to_string(b) + ": applying shift sl2 ro0 el" + std::to_string(el) +
                         " sbfct1 gpu" + std::to_string(idx));
        // On the CPU the count constructor yields one "-SBsum" for the plain kernel and an empty
        // list for leak-block. On the device SBsum is gone before target is allocated, while the
        // other temporaries all exist together before the first of them is released.
        const std::vector<std::string> made =
            !idx   ? std::vector<std::string>(leak ? 0 : 1, "-SBsum")
            : leak ? std::vector<std::string>{"+src", "+target", "+CMKprod", "+CMKtmp", "+CMK"}
                   : std::vector<std::string>{"+src", "+SBsum", "-SBsum", "+target", "+CMKtmp", "+CMK"};
        // The releases depend on the variant but not on reg or place, so both solvers must free
        // their buffers in the same order.
        const std::vector<std::string> released =
            leak ? std::vector<std::string>{"-src", "-CMKprod", "-CMKtmp", "-target", "-CMK"}
                 : std::vector<std::string>{"-src", "-CMKtmp", "-target", "-CMK"};
        want.insert(want.end(), made.begin(), made.end());
        want.insert(want.end(), released.begin(), released.end());
        // Both variants log under this one category, so the same filter works for the blocking
        // call too.
        EXPECT_EQ(joined(want), joined(trace("GRAPPA_MB2aa_calcWeights()", names)));
        EXPECT_EQ(t0, times[0]);
        for (int i = 1; i <= 6; ++i) EXPECT_LE(times[i - 1], times[i]) << i;
      }
}

}  // namespace
