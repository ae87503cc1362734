// The status page as a real browser renders it: headless Chromium loads it
// from the running server and dumps the document it built.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "e2e/acquisition.h"
#include "e2e/e2e_common.h"

namespace {

// The order of the directories in PATH outranks the order of names: with chromium-browser in the
// first directory and chromium in the second, the first one's chromium-browser is returned. Empty
// when PATH is unset or nothing matches.
std::string find_on_path(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  if (!path) return std::string();
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const std::string& n : names) {
      const std::string candidate = dir + "/" + n;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::string();
}

// The DOM as Chromium serialises it after loading the page.
std::string dump_dom(const std::string& browser, const std::string& url) {
  // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/nyx_chromium_XXXXXX";
  if (!::mkdtemp(tmpl)) return std::string();
  const std::string profile = tmpl;
  // The shell sees browser, profile and url in single quotes, so none of them may contain one. The
  // timeout keeps a hanging browser from blocking the test forever.
  std::string cmd = "timeout 90 '" + browser +
                    "' --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                    "--disable-component-update --disable-sync --user-data-dir='" +
                    profile + "'";
  // Chromium does not start as root with its sandbox on.
  if (::geteuid() == 0) cmd += " --no-sandbox";
  cmd += " --dump-dom '" + url + "' 2>/dev/null";
  std::string dom;
  // A failed popen leaves dom empty, and the exit status is not looked at; the caller recognises
  // failure by the empty document.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) dom.append(buf, n);
    ::pclose(f);
  }
  // With an error_code, remove_all does not throw when a leftover profile file cannot be deleted.
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return dom;
}

TEST(StatusPageInBrowser, ShowsTheCountersAndAJobIdWithMarkupAsText) {
  const std::string browser = find_on_path({"chromium", "chromium-browser"});
  if (browser.empty()) GTEST_SKIP() << "no chromium on PATH";

  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "4"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  nyx_e2e::acquisition a;
  a.nCols = a.nLines = 16;
  a.nChannels = 2;
  a.nMBSlices = 1;
  // One job that has ended, one still open whose id carries markup.
  const long done = c.start_job("plain-job", a.startjob_headers("p"));
  ASSERT_GT(done, 0);
  ASSERT_EQ(200, c.end_job(done, "plain-job").status);
  // Each part would leave its own trace in the dumped document: a b element, a changed title, an i
  // element written by the script. The trailing &amp; shows that ampersands are escaped as well,
  // as it must come back as &amp;amp;.
  const std::string evil = "<b>bold</b><script>document.title='owned';document.write('<i>x</i>')</script>&amp;";
  ASSERT_GT(c.start_job(evil, a.startjob_headers("p")), 0);

  const std::string dom = dump_dom(browser, "http://127.0.0.1:" + std::to_string(s.proc().port()) + "/status");
  ASSERT_FALSE(dom.empty()) << "chromium produced no document";
  EXPECT_NE(std::string::npos, dom.find("<title>nyxQuarnel Server Status</title>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<h1>nyxQuarnel Server Status</h1>")) << dom;
  // The open job and the ended one add up to the total of 2.
  for (const std::string& row : {
           std::string("<td>Currently active jobs:</td><td>1</td>"),
           std::string("<td>Successfully completed jobs:</td><td>1</td>"),
           std::string("<td>Jobs with error:</td><td>0</td>"),
           std::string("<td>Total jobs since last restart:</td><td>2</td>"),
           std::string("Details of last 2 jobs:"),
           std::string("job_id plain-job_closed; host 127.0.0.1"),
       })
    EXPECT_NE(std::string::npos, dom.find(row)) << row << "\n" << dom;
  // The id is text: the browser's own serialisation escapes it again, and
  // neither its tags nor its script made it into the document.
  EXPECT_NE(
      std::string::npos,
      dom.find("job_id &lt;b&gt;bold&lt;/b&gt;&lt;script&gt;document.title='owned';document.write('&lt;i&gt;x&lt;/"
               "i&gt;')&lt;/script&gt;&amp;amp;; host 127.0.0.1"))
      << dom;
  // These would be found if the id had been parsed as markup or its script had run.
  EXPECT_EQ(std::string::npos, dom.find("<b>bold</b>")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("<i>x</i>")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("owned</title>")) << dom;
  EXPECT_EQ(0, s.stop());
}

}  // namespace
