/*
 * Turns the trains' sampled stacks into files and report lines. A run calls begin_profiles first,
 * which readies the folder and the sampling, and write_profiles at the end with the profiles
 * taken. write_profiles puts them in order, names each run, and has write_profile_files write its
 * two files. The report lines and the graph's detail line share profile_extent, so both state the
 * same coverage. Failures come back as text in `problem`, which is set only when a function
 * returns false.
 */
#include "host/profile/profile_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/profile/flame_graph.h"
#include "host/report/numbers.h"

namespace drz {

namespace {

constexpr uint64_t kFewSamples = 20;  // below that a share is more chance than measure

std::string milliseconds(int64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(nanoseconds) / 1e6);
  return text;
}

bool write_file(const std::string& path, const std::string& contents, std::string* problem) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *problem = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // The errno of a short write is kept here, since fclose may change it. The fclose below stands
  // first in its condition so that it runs after a failed write too; it can itself fail, as it
  // flushes what is still buffered.
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    *problem = "cannot write " + path + ": " + std::strerror(written ? errno : error);
    return false;
  }
  return true;
}

}  // namespace

bool begin_profiles(const std::string& folder, std::string* problem) {
  // EEXIST also comes when the path is a plain file, so the stat below decides whether it is a
  // folder.
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    *problem = "cannot make the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat found {};
  if (stat(folder.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) {
    *problem = folder + " is not a folder";
    return false;
  }
  // Comes last, so that a folder that can't be used leaves the process's SIGPROF handling as it
  // was.
  if (!prepare_profiling()) {
    *problem = "the Lua library has no profiler (luaJIT_profile_start)";
    return false;
  }
  return true;
}

bool write_profile_files(const std::string& folder, const std::string& name,
                         const TrainProfile& profile, const std::string& title,
                         std::string* problem) {
  const std::string base = folder + "/" + name;
  return write_file(base + ".folded", profile.stacks.folded_text(), problem) &&
         write_file(base + ".svg",
                    flame_graph_svg(profile.stacks.stacks(), profile.sampled_nanoseconds, title,
                                    profile_extent(profile) +
                                        "; a box is a function at a line, as wide as its time, "
                                        "its callers below it"),
                    problem);
}

// Ticks count every Think of the train, sampled ticks only those during which it held the
// profiler.
std::string profile_extent(const TrainProfile& profile) {
  const uint64_t samples = profile.stacks.samples();
  return grouped(samples) + (samples == 1 ? " sample" : " samples") + " over " +
         milliseconds(profile.sampled_nanoseconds) + " of Think's CPU time, " +
         grouped(profile.sampled_ticks) + " of " + grouped(profile.ticks) + " ticks";
}

std::vector<std::string> heaviest_line_texts(const StackProfile& stacks) {
  std::vector<std::string> texts;
  const double total = static_cast<double>(stacks.samples());
  for (const LineWeight& line : stacks.heaviest_lines(kShownLines)) {
    char share[32];
    std::snprintf(share, sizeof share, "%5.1f%%",
                  total > 0 ? 100.0 * static_cast<double>(line.samples) / total : 0.0);
    texts.push_back(std::string(share) + "  " + line.place + " in " + line.function);
  }
  return texts;
}

std::vector<std::string> write_profiles(std::vector<TrainProfile> profiles,
                                        const std::string& folder) {
  // Runs of one id become neighbours, in the order they started, which the numbering below relies
  // on.
  std::sort(profiles.begin(), profiles.end(), [](const TrainProfile& a, const TrainProfile& b) {
    return a.id != b.id ? a.id < b.id : a.order < b.order;
  });
  std::vector<std::string> lines;
  lines.push_back("profiles of " + grouped(profiles.size()) +
                  (profiles.size() == 1 ? " train" : " trains") + " in " + folder +
                  ": NAME.folded (folded stacks) and NAME.svg (a flame graph) for each");
  for (size_t i = 0; i < profiles.size(); ++i) {
    const TrainProfile& profile = profiles[i];
    std::string name = "train-" + std::to_string(profile.id);
    // With ids 3, 3, 5, the second entry finds one equal id before it, so run becomes 2 and the
    // name train-3-2. The check of run against i comes first, as i - run is unsigned and would
    // wrap.
    size_t run = 1;  // sorted: the earlier runs of the id are just before
    while (run <= i && profiles[i - run].id == profile.id) ++run;
    if (run > 1) name += "-" + std::to_string(run);
    const std::string label = "train " + std::to_string(profile.id);
    std::string problem;
    // A failed write adds its reason to the report and the loop goes on: the run's heaviest lines
    // are still told, and the other trains still written.
    if (!write_profile_files(folder, name, profile, label + ": where Think spends its time",
                             &problem)) {
      lines.push_back(problem);
    }
    const std::vector<std::string> heaviest = heaviest_line_texts(profile.stacks);
    std::string extent = "  " + label + " (" + name + "): " + profile_extent(profile);
    if (profile.stacks.samples() < kFewSamples) {
      extent +=
          "; too few samples to weigh its lines (one comes after every few milliseconds of "
          "the train's own CPU time: a longer run gives more)";
    }
    if (!heaviest.empty()) extent += "; heaviest lines:";
    lines.push_back(extent);
    for (const std::string& line : heaviest) lines.push_back("    " + line);
  }
  return lines;
}

}  // namespace drz
