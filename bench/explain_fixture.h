// A trace and the deliveries it covers as text, one record a line, so a
// real one can be kept as a test's fixture and read back.
#pragma once

#include <cstdio>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "explain.h"

struct TraceFixture {
  std::vector<TraceEvent> events;
  std::map<std::string, std::vector<Delivery>> deliveries;  // by route
};

// Writes the fixture, tab-separated: "D route due record tid" and
// "E ns cpu kind pid prio prev_pid prev_prio prev_state comm prev_comm
// expires" (a fixture written before expires existed reads it as 0).
// False when a write failed.
bool write_fixture(std::FILE* out, const TraceFixture& fixture);

// Reads one back; lines that are neither (comments: #) are passed over.
TraceFixture read_fixture(std::istream& in);
