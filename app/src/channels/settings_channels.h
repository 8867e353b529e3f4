// Settings, status, diagnostics and the run log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "channels/dispatcher.h"

namespace cv {

Result<Json> settings_get(ChannelCall& call);
Result<Json> settings_set(ChannelCall& call);
// These two wait on the engine: they answer through the reply.
void status_get_later(ChannelCall& call, ChannelReply reply);
void diag_get_later(ChannelCall& call, ChannelReply reply);
// The overlay did not say a tip after all (a replay ran past it, a newer
// tip pushed it out): kept with the run's tips and told to the pages.
void tip_skipped_later(ChannelCall& call, ChannelReply reply);
Result<Json> log_get(ChannelCall& call);
Result<Json> log_export(ChannelCall& call);

// The exported run log: the lines joined by single line feeds.
std::string join_log_lines(const std::vector<std::string>& lines);
// Writes the exported log to the chosen file: {file, ok} or why it could not.
Result<Json> write_exported_log(const std::filesystem::path& path, const std::string& text);

}  // namespace cv
