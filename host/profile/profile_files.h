// What the profiles leave behind: for each train, its folded stacks (NAME.folded, the text that
// flame-graph tools read, counts in samples) and its flame graph (NAME.svg) in
// the folder given, and the lines that tell of its heaviest lines.
#pragma once

#include <string>
#include <vector>

#include "host/profile/sampler_lua.h"

namespace drz {

// Lines of the profile's heaviest lines that the reports show.
constexpr size_t kShownLines = 5;

// Makes the folder, its parent being there, or finds it, and readies the trains' sampling
// (prepare_profiling); on the main thread before any other starts. False with the reason.
bool begin_profiles(const std::string& folder, std::string* problem);

// Writes every run's files into the folder, each train's first run as train-ID and a later run
// of the same id as train-ID-2 and so on, and returns the report's lines: a heading and a line
// for each file that cannot be written, and, indented, each run's extent and heaviest lines.
std::vector<std::string> write_profiles(std::vector<TrainProfile> profiles,
                                        const std::string& folder);

// Writes the train's FOLDER/NAME.folded and FOLDER/NAME.svg, the graph under `title`; false with
// the reason.
bool write_profile_files(const std::string& folder, const std::string& name,
                         const TrainProfile& profile, const std::string& title,
                         std::string* problem);

// What the samples cover: "1,812 samples over 198.2 ms of Think's CPU time, 40 of 200 ticks".
std::string profile_extent(const TrainProfile& profile);

// One line for each of the heaviest lines, with its share: "  89.5%  sv_drezinator_v3.lua:5 in
// heavy".
std::vector<std::string> heaviest_line_texts(const StackProfile& stacks);

}  // namespace drz
