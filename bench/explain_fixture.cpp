/*
 * Turns a TraceFixture into tab-separated text and back, so the writer and the reader must agree
 * on the number and order of cells. The reader picks the record type from a line's tag, D or E,
 * together with its cell count. Routes come out in the map's sorted order, while deliveries within
 * a route, and the events, keep the order they had.
 */
#include "explain_fixture.h"

#include <sstream>

namespace {

// A comm may hold spaces, never a tab; an empty one is written as "-".
std::string cell(const std::string& text) { return text.empty() ? "-" : text; }
std::string uncell(const std::string& text) { return text == "-" ? "" : text; }

// std::getline yields no cell after a final tab, so an empty last cell would vanish and change the
// count. Writing an empty name as "-" keeps an 11-cell event line, which ends in prev_comm, at 11.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string c;
  while (std::getline(in, c, '\t')) cells.push_back(c);
  return cells;
}

}  // namespace

bool write_fixture(std::FILE* out, const TraceFixture& f) {
  std::fprintf(out,
               "# tick_bench --explain trace: deliveries, then events "
               "(ns on CLOCK_MONOTONIC)\n");
  for (const auto& [route, list] : f.deliveries) {
    for (const auto& d : list)
      std::fprintf(out, "D\t%s\t%lld\t%lld\t%ld\n", route.c_str(),
                   static_cast<long long>(d.due_ns),
                   static_cast<long long>(d.record_ns), d.tid);
  }
  for (const auto& e : f.events) {
    std::fprintf(out, "E\t%lld\t%d\t%d\t%d\t%d\t%d\t%d\t%ld\t%s\t%s\t%lld\n",
                 static_cast<long long>(e.ns), e.cpu, static_cast<int>(e.kind),
                 e.pid, e.prio, e.prev_pid, e.prev_prio, e.prev_state,
                 cell(e.comm).c_str(), cell(e.prev_comm).c_str(),
                 static_cast<long long>(e.expires_ns));
  }
  return !std::ferror(out);
}

TraceFixture read_fixture(std::istream& in) {
  TraceFixture f;
  std::string line;
  while (std::getline(in, line)) {
    const auto c = split_tabs(line);
    if (c.size() == 5 && c[0] == "D") {
      f.deliveries[c[1]].push_back(
          {std::stoll(c[2]), std::stoll(c[3]), std::stol(c[4])});
    } else if ((c.size() == 11 || c.size() == 12) && c[0] == "E") {
      TraceEvent e;
      e.ns = std::stoll(c[1]);
      e.cpu = std::stoi(c[2]);
      // The kind is stored as its number, so renumbering TraceKind changes what existing fixtures
      // mean.
      e.kind = static_cast<TraceKind>(std::stoi(c[3]));
      e.pid = std::stoi(c[4]);
      e.prio = std::stoi(c[5]);
      e.prev_pid = std::stoi(c[6]);
      e.prev_prio = std::stoi(c[7]);
      e.prev_state = std::stol(c[8]);
      e.comm = uncell(c[9]);
      e.prev_comm = uncell(c[10]);
      if (c.size() == 12) e.expires_ns = std::stoll(c[11]);
      f.events.push_back(std::move(e));
    }
  }
  return f;
}
