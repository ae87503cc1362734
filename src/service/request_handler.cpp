// Dispatch by verb, the rules every verb shares, STARTJOB and the status page.
#include "service/request_handler.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <utility>

#include "core/nyx_log.h"
#include "jobs/job_manager.h"
#include "service/request_handler_verbs.h"

namespace request_verbs {

// Leaves value untouched on failure, which lets callers set a default first and ignore the result.
// Text after the digits is ignored, so "12abc" reads as 12.
bool read_int(const std::string& text, int& value) {
  size_t i = 0;
  const size_t len = text.size();
  while (i < len && text[i] == ' ') ++i;  // spaces only, as the protocol writes them
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The cast matters because isdigit is undefined for negative char values.
  if (i >= len || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long v = 0;
  for (; i < len && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;  // no wrap on long digit runs
  }
  if (negative) v = -v;
  // The loop lets 2147483648 through so that -2147483648, the smallest int, can be read; the same
  // digits without a minus are turned away here.
  if (v > INT_MAX || v < INT_MIN) return false;
  value = static_cast<int>(v);
  return true;
}

// A repeated header overwrites the earlier value, but an unreadable one leaves it, or the caller's
// default, in place.
void read_header_int(const http_request& req, const char* key, int& value) {
  for (const auto& h : req.headers)
    if (h.name == key) read_int(h.value, value);
}

void read_header_text(const http_request& req, const char* key, std::string& value) {
  for (const auto& h : req.headers)
    if (h.name == key) value = h.value;
}

// The request's URI is the bare worker number: "7" gives 7, while "/7" is unreadable and gives -1,
// which the callers' test for id <= 0 catches.
int read_worker_id(const http_request& req) {
  int id = -1;
  read_int(req.uri, id);
  return id;
}

// Compares the addresses as text, so both must be written in the same form. A worker without a job
// belongs to no host and is refused.
bool peer_is_job_host(const worker_ptr& worker, const std::string& remote_address, const char* verb, int worker_id) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  // The job's host is written once, when the job is opened.
  const auto& job = worker->job;
  if (job && job->host == remote_address) return true;
  log.error("%s worker #%d belongs to host %s; request from %s refused", verb, worker_id,
            job ? job->host.c_str() : "(none)", remote_address.c_str());
  return false;
}

// Returns null both for an unknown worker and for the wrong host, so the client gets the same
// refusal and only the log tells them apart. worker_id must be positive, as the cast to size_t
// would turn a negative number into a huge one.
worker_ptr find_worker(job_manager& manager, int worker_id, const char* verb, const std::string& remote_address) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  // A stranger's request must leave no trace on the job: stamp only after
  // the peer check.
  worker_ptr worker = manager.get_worker_info(static_cast<size_t>(worker_id), true);
  if (!worker) {
    log.error("%s could not get pointer to worker_info struct for worker #%d", verb, worker_id);
    return worker_ptr();
  }
  if (!peer_is_job_host(worker, remote_address, verb, worker_id)) return worker_ptr();
  manager.update_worker(worker);
  return worker;
}

void refuse(http_reply& rep) { rep = http_reply::stock_reply(http_reply::bad_request); }

// Unlike refuse, this also records an error on the worker. put_image and get_result call it only
// after find_worker has accepted the peer, so a request from another host cannot fail the job.
void fail_job(job_manager& manager, const worker_ptr& worker, http_reply& rep) {
  manager.set_error(worker, 1);
  refuse(rep);
}

}  // namespace request_verbs

namespace {

// A string shorter than the prefix does not match, and anything after the prefix is ignored.
bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool flag(int v) { return v > 0; }

void start_job(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address) {
  std::string process_name;
  job_params params;
  int SaveToFile = 0;
  // Every header of a key is read in order: the last readable value wins.
  for (const auto& h : req.headers) {
    if (h.name == "ProcessName") {
      process_name = h.value;
      continue;
    }
    int v = 0;
    // A header whose value does not begin with a number is skipped, so it cannot overwrite an
    // earlier readable one.
    if (!request_verbs::read_int(h.value, v)) continue;
    if (h.name == "SaveToFile")
      SaveToFile = v;
    else
      params.assign(h.name, v);
  }
  // Set after the headers are read, so that none of them can change it: peer_is_job_host compares
  // later requests with this address.
  params.host = remote_address;

  const size_t worker_id =
      manager.create_new_job(req.uri.c_str(), process_name.c_str(), std::move(params), flag(SaveToFile));

  // The worker id stands where a status code stands.
  rep.status = http_reply::ok;
  // Worker 7 gives "HTTP/1.0 7 CreatedJob". The client sends that number back as the URI of its
  // later requests.
  rep.status_line = "HTTP/1.0 " + std::to_string(worker_id) + " CreatedJob\r\n";
  rep.content.clear();
  rep.headers = {{"Content-Length", "0"}, {"Content-Type", "text/plain"}};
}

void status_page(const http_request& req, http_reply& rep, job_manager& manager) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  log.info("We have a request from a web browser for %s", req.uri.c_str());
  rep.status = http_reply::ok;
  rep.status_line = "HTTP/1.0 200 OK\r\n";
  rep.content +=
      "<html>\n<head>\n<title>nyxQuarnel Server Status</title>\n</head>\n"
      "<body>\n"
      "<center><h1>nyxQuarnel Server Status</h1></center>\n";
  manager.dump_status(rep.content);
  rep.content += "</body>\n</html>\n";
  // The length is taken last, once the job manager's status and the closing tags are in the
  // content.
  rep.headers = {{"Content-Length", std::to_string(rep.content.size())}, {"Content-Type", "text/html"}};
}

// Method and headers at DEBUG, before anything is done with them.
void dump_request(const http_request& req) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  // Returns early so that the string is not built for every request when it would not be logged.
  if (!log.isDebugEnabled()) return;
  std::string dump = req.method;
  for (const auto& h : req.headers) {
    dump += '/';
    dump += h.name;
    dump += '=';
    dump += h.value;
  }
  log.debug("%s", dump.c_str());
}

}  // namespace

// The pointer belongs to the slice and is good only as long as something, such as this context,
// keeps the slice alive.
char* request_context::body_target() const {
  return slice && !slice->isEmpty(0) ? reinterpret_cast<char*>(slice->get(0)) : nullptr;
}

request_handler::request_handler(save_root root) : save_root_(std::move(root)) {}

request_handler::~request_handler() {}

// Uses a context of its own, so whatever the request still holds in it is released on return.
void request_handler::handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                                     const std::string& remote_address) {
  request_context ctx;
  handle_request(req, rep, manager, remote_address, ctx);
}

// Verbs other than the two slice uploads pass without a check here and are judged once the request
// is complete.
bool request_handler::handle_head(const http_request& head, std::uint64_t content_length, http_reply& rep,
                                  job_manager& manager, const std::string& remote_address, request_context& ctx) {
  const std::string& m = head.method;
  if (!starts_with(m, "PUTSBRAW") && !starts_with(m, "PUTMBRAW")) return true;
  dump_request(head);
  return request_verbs::vet_slice_upload(head, starts_with(m, "PUTMBRAW"), content_length, rep, manager, remote_address,
                                         ctx);
}

// Verbs are matched by prefix and in order: GETRESULT must be tested before GET, or every result
// request would receive the status page.
void request_handler::handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                                     const std::string& remote_address, request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  if (!ctx.vetted) dump_request(req);  // a vetted head was dumped already

  const std::string& m = req.method;
  if (starts_with(m, "STARTJOB")) {
    start_job(req, rep, manager, remote_address);
  } else if (starts_with(m, "PUTSBRAW") || starts_with(m, "PUTMBRAW")) {
    const bool multiband = starts_with(m, "PUTMBRAW");
    if (!ctx.vetted) {
      // The whole request at once: vet it now and take its body over.
      if (!request_verbs::vet_slice_upload(req, multiband, req.content.size(), rep, manager, remote_address, ctx))
        return;
      // The size copied must stay the one given to vet_slice_upload above, since that is the
      // length the upload was vetted for.
      std::memcpy(ctx.body_target(), req.content.data(), req.content.size());
    }
    request_verbs::store_slice_upload(req, multiband, rep, manager, ctx);
  } else if (starts_with(m, "PUTIMAGE")) {
    request_verbs::put_image(req, rep, manager, remote_address, save_root_);
  } else if (starts_with(m, "GETRESULT")) {
    // This may return before rep holds an answer: while the slice is not ready, ctx.result stays
    // unanswered and resume_result has to finish the request.
    request_verbs::get_result(req, rep, manager, remote_address, ctx);
  } else if (starts_with(m, "ENDJOB")) {
    request_verbs::end_job(req, rep, manager, remote_address);
  } else if (starts_with(m, "GET")) {
    status_page(req, rep, manager);
  } else {
    log.error("Received invalid request");
    request_verbs::refuse(rep);
  }
}
