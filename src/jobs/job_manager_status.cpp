// The status page's table.
#include <algorithm>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_mem.h"
#include "jobs/job_manager.h"
#include "jobs/job_manager_text.h"

using job_manager_text::format;

// Appends to html without clearing it. The memory and GPU rows are written before jobs_mutex is
// taken, so the device queries do not hold up threads that open or end jobs.
void job_manager::dump_status(std::string& html) {
  NYX_LOG_CATEGORY(log, "job_manager::dump_status()");
  using boost::posix_time::to_simple_string;

  html += "<center><table border=\"0\">\n";
  html += format("<tr><td>Last server restart:</td><td>%s</td></tr>\n", to_simple_string(start_time).c_str());
  html += format("<tr><td>Current uptime:</td><td>%s</td></tr>\n",
                 to_simple_string(nyx_clock::local_now() - start_time).c_str());
  // A limit of 0 means that create_new_job() checks no limit; it is shown here as 0 MiB.
  html += format("<tr><td>Memory for slice data:</td><td>%zu bytes in use, limit %zu MiB</td></tr>\n",
                 nyx_mem::data_bytes(), nyx_mem::limit() >> 20);
  html += format("<tr><td>Memory for calculations:</td><td>%zu bytes in use, %zu bytes idle cached</td></tr>\n",
                 nyx_mem::work_bytes(), nyx_mem::cached_bytes());
  if (io_timeout_seconds != 0) html += format("<tr><td>I/O timeout:</td><td>%zu s</td></tr>\n", io_timeout_seconds);
  html += "<tr><td>&nbsp;</td></tr>\n";
  if (!gpus_in_use.empty()) {
    for (const nyx_gpu_info& gpu : gpus_in_use) {
      const std::string out = device_health.out_of_service_text(gpu.device_id);
      if (!out.empty()) {
        html += format("<tr><td>GPU #%d memory status:</td><td>%s</td></tr>\n", gpu.device_id, out.c_str());
        continue;
      }
      const gpu_memory mem = read_gpu_memory(gpu, log);
      html += format("<tr><td>GPU #%d memory status:</td><td>%d used (%d @startup) / %d total (MiB)</td></tr>\n",
                     gpu.device_id, mem.used, mem.used_at_startup, mem.total);
      html +=
          format("<tr><td>GPU #%d idle cached blocks:</td><td>%d (MiB)</td></tr>\n", gpu.device_id, mem.idle_cached);
    }
    html += "<tr><td>&nbsp;</td></tr>\n";
  }

  // Held to the end, so that the counts and the details describe the same moment and no job is
  // added while jobs is indexed below.
  boost::lock_guard<boost::mutex> lock(jobs_mutex);
  size_t active = 0, completed = 0, failed = 0;
  // end_job() sets -1 for a job that was still active when it closed; a failed job keeps its error
  // status after closing and so stays in the last count.
  for (const job_ptr& job : jobs) {
    if (job->status == 0)
      ++active;
    else if (job->status == -1)
      ++completed;
    else
      ++failed;
  }
  const size_t total = active + completed + failed;
  html += format("<tr bgcolor=\"MediumSeaGreen\"><td>Currently active jobs:</td><td>%zu</td></tr>\n", active);
  html += format("<tr bgcolor=\"LightSkyBlue\"><td>Successfully completed jobs:</td><td>%zu</td></tr>\n", completed);
  html += format("<tr bgcolor=\"Yellow\"><td>Jobs with error:</td><td>%zu</td></tr>\n", failed);
  html += "<tr><td>&nbsp;</td></tr>\n";
  html += format("<tr bgcolor=\"Silver\"><td>Total jobs since last restart:</td><td>%zu</td></tr>\n", total);
  html += "</table>\n";

  if (total != 0) {
    html += "<br><table cellspacing=\"5\" border=\"0\">\n";
    // total equals jobs.size(), since each job falls in exactly one count, so c never exceeds the
    // vector.
    const int c = static_cast<int>(std::min<size_t>(total, 25));
    html += format("<tr><td colspan=\"2\">Details of last %d job%s:</td></tr>\n", c, c > 1 ? "s" : "");
    for (int k = 0; k < c; ++k) {
      // Newest first, as jobs are appended: with 30 jobs, k = 0 reads index 29 and k = 24 reads
      // index 5.
      const job_info& job = *jobs[jobs.size() - 1 - static_cast<size_t>(k)];
      html += "<tr><td colspan=\"2\"><hr></td></tr>\n";
      html += "<tr>";
      if (job.status == -1)
        html += "<th bgcolor=\"LightSkyBlue\">Completed";
      else if (job.status == 0)
        html += "<th bgcolor=\"MediumSeaGreen\">Active";
      else
        html += "<th bgcolor=\"Yellow\">Error";
      html += "</th><td>\n";
      // The id is text given by the caller of create_new_job(), so it is escaped before it enters
      // the markup. For a closed job it ends in "_closed".
      html +=
          format("%s: job_id %s; host %s<br>\n", to_simple_string(job.time_created).c_str(),
                 job_manager_text::html_escape(job.job_id).c_str(), job_manager_text::html_escape(job.host).c_str());
      if (job.save_only) {
        html += "No unaliasing processing; only saving to file<br>\n";
      } else {
        html += job.summary(job.precision_mode) + "<br>\n";
      }
      // Runs to the last recorded activity, not to now, so an active job that is idle shows a
      // duration that stands still.
      html += format("Duration: %s<br>\n", to_simple_string(job.time_last_activity - job.time_created).c_str());
      html += "</td></tr>\n";
    }
    html += "<tr><td colspan=\"2\"><hr></td></tr>\n";
    html += "</table>\n";
  }
  html += "</center>\n";
}
