// The records of the user's notification choices, the first-run setup, the
// Files view of a project, and the two closed sets of values that feed
// product-usage events.
//
// The back end writes every key, an absent value as null. Read from command
// arguments: `NotificationSettingsDto` (both keys required, unknown keys
// ignored), `FeedbackKind` and `View`, whose wire names are matched exactly
// ("Bug" and "agentSettings" are refused as unknown variants). File times are
// Unix milliseconds.
//
// Threading: plain values; safe to build and write on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "velmoran/app/dto/wire.h"

namespace velmoran::app {

// Which events the user wants to be told about; both true until saved.
struct NotificationSettingsDto {
  bool turn_finished = true;
  bool approval_needed = true;
  friend bool operator==(const NotificationSettingsDto&, const NotificationSettingsDto&) = default;
};

// How far the active agent is through the first-run setup.
struct OnboardingStateDto {
  bool completed = false;
  std::optional<std::string> step;  // none before the first step change
  friend bool operator==(const OnboardingStateDto&, const OnboardingStateDto&) = default;
};

// One entry of a folder listing of the Files view.
struct ArtifactEntryDto {
  std::string path;  // from the top of the listed tree, '/'-separated
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;  // a folder's own entry size, not the total of its contents
  std::optional<std::int64_t> modified_ms;  // none when unknown or before 1970
  friend bool operator==(const ArtifactEntryDto&, const ArtifactEntryDto&) = default;
};

// How the Files view previews a file.
enum class PreviewKind : std::uint8_t { Text, Image, Binary, TooLarge };

// The preview of one file; `kind` decides which of text and base64 is set.
struct ArtifactContentDto {
  PreviewKind kind = PreviewKind::Text;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  std::optional<std::string> mime_type;
  std::uint64_t size = 0;
  friend bool operator==(const ArtifactContentDto&, const ArtifactContentDto&) = default;
};

// What a piece of user feedback is about.
enum class FeedbackKind : std::uint8_t { Bug, Idea, Other };

// The views whose opening is a usage event.
enum class View : std::uint8_t { Settings, AgentSettings, Files };

// Every record and enumeration of notifications, onboarding, files and usage.
using AppRecords = std::tuple<NotificationSettingsDto, OnboardingStateDto, ArtifactEntryDto,
                              ArtifactContentDto, PreviewKind, FeedbackKind, View>;

}  // namespace velmoran::app

namespace velmoran::app::wire {

template <>
struct Describe<NotificationSettingsDto> {
  static constexpr auto kType = record<NotificationSettingsDto>(
      "NotificationSettingsDto", "commands::notifications", "",
      field("turnFinished", &NotificationSettingsDto::turn_finished,
            "A turn finished, stopped early, or failed."),
      field("approvalNeeded", &NotificationSettingsDto::approval_needed,
            "A tool call is waiting for the user's approval."));
};

template <>
struct Describe<OnboardingStateDto> {
  static constexpr auto kType = record<OnboardingStateDto>(
      "OnboardingStateDto", "commands::onboarding", "",
      field("completed", &OnboardingStateDto::completed,
            "Onboarding of the active agent has been completed (and not reset since)."),
      field("step", &OnboardingStateDto::step,
            "The step the user last reached, so that closing the application midway resumes "
            "there instead of starting over; null before the first step change."));
};

template <>
struct Describe<ArtifactEntryDto> {
  static constexpr auto kType = record<ArtifactEntryDto>(
      "ArtifactEntryDto", "commands::artifacts", "",
      field("path", &ArtifactEntryDto::path, "Relative to the project's folder, '/'-separated."),
      field("name", &ArtifactEntryDto::name, "The entry's own name, the last part of \"path\"."),
      field("isDir", &ArtifactEntryDto::is_dir, "The entry is a folder."),
      field("size", &ArtifactEntryDto::size,
            "Size in bytes as the file system reports it; for a folder, the size of the folder "
            "entry itself, not the total of its contents."),
      field("modifiedMs", &ArtifactEntryDto::modified_ms, "Unix epoch milliseconds."));
};

template <>
struct Describe<PreviewKind> {
  static constexpr auto kType = enumeration<PreviewKind>(
      "PreviewKind", "commands::artifacts", "How the Files view previews a file.",
      Rename::SnakeCase, variant("Text", "text", "`text` holds it."),
      variant("Image", "image", "Its \"base64\" and \"mimeType\" hold it."),
      variant("Binary", "binary", "Its bytes are not valid UTF-8; nothing of its content is sent."),
      variant("TooLarge", "too_large", "Over the preview size limit."));
};

template <>
struct Describe<ArtifactContentDto> {
  static constexpr auto kType = record<ArtifactContentDto>(
      "ArtifactContentDto", "commands::artifacts", "",
      field("kind", &ArtifactContentDto::kind,
            "How the Files view shows this file; decides which of the next three fields are "
            "filled."),
      field("text", &ArtifactContentDto::text,
            "The file's whole content when \"kind\" is \"text\"; null otherwise."),
      field("base64", &ArtifactContentDto::base64,
            "The file's bytes in standard Base64 when \"kind\" is \"image\"; null otherwise."),
      field("mimeType", &ArtifactContentDto::mime_type,
            "The media type named by the file's extension, in every kind; null when the "
            "extension is none of the known ones."),
      field("size", &ArtifactContentDto::size, "The file's size in bytes, in every kind."));
};

template <>
struct Describe<FeedbackKind> {
  static constexpr auto kType = enumeration<FeedbackKind>(
      "FeedbackKind", "analytics::feedback", "", Rename::LowerCase, variant("Bug", "bug"),
      variant("Idea", "idea"), variant("Other", "other"));
};

template <>
struct Describe<View> {
  static constexpr auto kType = enumeration<View>(
      "View", "analytics::commands",
      "The views whose opening is a usage event (the value followed by \"_opened\"); a closed "
      "set, so nothing the front end sends can carry more than the view's name.",
      Rename::SnakeCase, variant("Settings", "settings", "the settings view opens"),
      variant("AgentSettings", "agent_settings", "an agent's settings view opens"),
      variant("Files", "files", "the Files view opens"));
};

}  // namespace velmoran::app::wire
