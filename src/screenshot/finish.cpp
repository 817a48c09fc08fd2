/*
 * Turns the editor's finish request into a saved picture, a clipboard entry and, for an upload, a
 * web copy. finish_screenshot parses the headers, takes the screenshot out of the slot, writes the
 * annotated picture over the file, then copies or uploads it. While it works the slot no longer
 * holds that screenshot, so a second request with the same id fails. Failures up to and including
 * the save put the screenshot back; later upload failures are reported inside the result. At the
 * end the screenshot returns to the slot only if the editor window still exists.
 */
#include "screenshot/finish.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/image.hpp"
#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "screenshot/files.hpp"
#include "screenshot/upload.hpp"

namespace zolmi::screenshot {

namespace {

constexpr std::string_view kFinishLogTarget = "zolmi_desktop_lib::screenshot_finish";
constexpr std::array<std::uint8_t, 8> kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};

struct UploadOutcome {
    std::optional<std::string> share_url;
    std::optional<std::string> error;
};

// Step by step: replace the image of a recorded share, or make a new web
// copy and attach the annotations to it, undoing the copy when that fails.
UploadOutcome upload_edited(const fw::AppHandle& app, PendingScreenshot& shot) {
    auto file = read_screenshot_bytes(shot.source);
    if (!file) return {std::nullopt, "read screenshot: " + file.error().chain()};
    const std::string scene = shot.scene.value_or("");
    if (shot.share) {
        auto replaced = replace_screenshot_image(app, *file, scene, shot.share->public_id);
        if (replaced) {
            shot.share->complete = true;
            return {shot.share->share_url, std::nullopt};
        }
        // Only a web copy that was deleted is forgotten and replaced by a new one below. After any
        // other error the share stays recorded, so a retry addresses the same copy instead of
        // creating a second.
        if (replaced.error().kind != ScreenshotUploadError::Kind::deleted) {
            return {std::nullopt, replaced.error().display()};
        }
        shot.share.reset();
    }
    // A clean image exists only after an edit was saved. The capture then goes up first, and the
    // annotated file and scene follow as a replacement. Without an edit the file itself is the
    // capture, and one upload is enough.
    const bool annotated = shot.clean_image.has_value();
    auto created = upload_new_screenshot(app, annotated ? *shot.clean_image : *file, "Screenshot");
    if (!created) return {std::nullopt, created.error().to_string()};
    if (!annotated) {
        shot.share = ScreenshotShare{created->public_id, created->share_url, true};
        return {created->share_url, std::nullopt};
    }
    auto attached = replace_screenshot_image(app, std::move(*file), scene, created->public_id);
    if (attached) {
        shot.share = ScreenshotShare{created->public_id, created->share_url, true};
        return {created->share_url, std::nullopt};
    }
    const std::string reason = attached.error().display();
    // If the copy can be deleted, nothing stays online and no share is recorded. Otherwise it is
    // kept with complete = false, so the next upload replaces its image rather than adding another
    // copy.
    if (delete_screenshot_copy(app, created->public_id)) return {std::nullopt, "Upload failed: " + reason};
    shot.share = ScreenshotShare{created->public_id, created->share_url, false};
    return {std::nullopt, created->share_url + " went up without your annotations: " + reason +
                              ". Upload again to fix it, or delete it in your Zolmi library."};
}

}  // namespace

std::optional<std::uint64_t> parse_screenshot_id(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    // One leading plus is accepted: "+7" and "007" both give 7, while "+", "++7" and "-7" give
    // nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits may still exceed 64 bits: 18446744073709551616 is out of range and yields no id
    // rather than a wrapped one.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

core::Result<ScreenshotAction> parse_screenshot_action(std::optional<std::string_view> header) {
    // A missing header equals neither word, so it ends in the same error as an unknown one. The
    // comparison is case-sensitive.
    if (header == "upload") return ScreenshotAction::upload;
    if (header == "copy") return ScreenshotAction::copy;
    return core::fail("missing screenshot action");
}

core::Status validate_annotated_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxAnnotatedBytes) return core::fail("The annotated screenshot is too large to save.");
    // Only the eight signature bytes are compared; the picture is not decoded. The size test comes
    // first because std::equal would otherwise read past the end of a shorter body.
    if (bytes.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return core::fail("The annotated screenshot is not a PNG.");
    }
    return {};
}

std::vector<std::uint8_t> carry_over_phys_chunk(std::span<const std::uint8_t> source,
                                                std::span<const std::uint8_t> annotated) {
    auto source_chunks = core::list_png_chunks(source);
    auto annotated_chunks = core::list_png_chunks(annotated);
    // Whenever the chunk cannot be carried over, the annotated picture is returned unchanged, so a
    // missing resolution never blocks saving.
    if (!source_chunks || !annotated_chunks || annotated_chunks->empty()) return {annotated.begin(), annotated.end()};
    auto is_phys = [](const core::PngChunk& c) { return c.type_name() == "pHYs"; };
    auto phys = std::find_if(source_chunks->begin(), source_chunks->end(), is_phys);
    if (phys == source_chunks->end()) return {annotated.begin(), annotated.end()};
    if (std::any_of(annotated_chunks->begin(), annotated_chunks->end(), is_phys)) return {annotated.begin(), annotated.end()};
    const core::PngChunk& ihdr = annotated_chunks->front();
    if (ihdr.type_name() != "IHDR") return {annotated.begin(), annotated.end()};
    std::vector<std::uint8_t> out;
    out.reserve(annotated.size() + (phys->end - phys->start));
    // PNG requires pHYs before the image data, and directly after IHDR meets that. The chunk is
    // copied whole with its checksum, which covers only its own type and data and so stays valid.
    // IHDR ends at byte 33 and a pHYs chunk takes 21 bytes, so a 1000-byte picture becomes 1021
    // bytes.
    out.insert(out.end(), annotated.begin(), annotated.begin() + static_cast<std::ptrdiff_t>(ihdr.end));
    out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(phys->start),
               source.begin() + static_cast<std::ptrdiff_t>(phys->end));
    out.insert(out.end(), annotated.begin() + static_cast<std::ptrdiff_t>(ihdr.end), annotated.end());
    return out;
}

void open_share_link(const fw::AppHandle& app, std::string_view url) {
    auto shell = app.try_state<fw::Shell>();
    // The link is already made at this point, so a browser that does not open is only logged.
    core::Status opened = shell ? shell->open(url) : core::Status(core::fail("the shell plug-in is not loaded"));
    if (!opened) {
        core::log::warn(kFinishLogTarget, "screenshot share link browser open failed: " + opened.error().to_string());
    }
}

core::Result<ScreenshotFinished> finish_screenshot(const fw::AppHandle& app, FinishRequest request) {
    auto id = parse_screenshot_id(request.id_header);
    if (!id) return core::fail("missing screenshot id");
    auto action = parse_screenshot_action(request.action_header);
    if (!action) return core::fail(std::move(action.error()));
    auto taken = pending_slot(app).take(*id);
    if (!taken) return core::fail(std::string(kGoneText));
    PendingScreenshot shot = std::move(*taken);
    // Moves the screenshot back into the slot, so shot must not be used afterwards; each use
    // returns at once.
    auto give_back = [&](core::Error error) -> core::Result<ScreenshotFinished> {
        pending_slot(app).restore(std::move(shot));
        return core::fail(std::move(error));
    };

    if (*action == ScreenshotAction::upload && !can_upload_screenshots(app)) {
        return give_back(core::Error("Sign in to Zolmi to upload screenshots."));
    }
    // No body or an empty one means there is no new edit, and the file is delivered as it stands.
    if (request.body && !request.body->empty()) {
        if (auto valid = validate_annotated_png(*request.body); !valid) return give_back(std::move(valid.error()));
        std::vector<std::uint8_t> source;
        // The capture must be secured before the file is overwritten. In a second round the file
        // already holds annotations, so the kept clean image is used instead.
        if (shot.clean_image) {
            source = *shot.clean_image;
        } else {
            auto read = read_screenshot_bytes(shot.source);
            if (!read) return give_back(core::Error("read screenshot: " + read.error().chain()));
            if (read->empty()) return give_back(core::Error("read screenshot: the capture is empty"));
            source = std::move(*read);
        }
        std::vector<std::uint8_t> picture = carry_over_phys_chunk(source, *request.body);
        if (auto saved = replace_file_atomically(picture, shot.source); !saved) {
            return give_back(core::Error("save screenshot: " + saved.error().chain()));
        }
        // Set only after the save succeeded, because a clean image marks the file as edited for
        // both upload_edited and the editor.
        if (!shot.clean_image) shot.clean_image = std::move(source);
    }

    ScreenshotFinished result;
    if (*action == ScreenshotAction::copy) {
        result = deliver_screenshot(app, shot.source, false);
    } else {
        // A share whose annotations never went up is not the one the person
        // already has: its first complete upload opens the browser.
        const std::optional<std::string> old =
            shot.share && shot.share->complete ? std::optional(shot.share->public_id) : std::nullopt;
        // May drop or replace shot.share, which is why the old public id was noted beforehand.
        UploadOutcome outcome = upload_edited(app, shot);
        result.path = path_text(shot.source);
        if (outcome.share_url) {
            if (write_clipboard_text(app, *outcome.share_url)) result.clipboard = ClipboardOutcome::link;
        }
        // The picture is the fallback both when the upload gave no link and when the link could
        // not be put on the clipboard.
        if (result.clipboard == ClipboardOutcome::none && copy_screenshot_image(app.desktop(), shot.source)) {
            result.clipboard = ClipboardOutcome::image;
        }
        // If complete share A was replaced in place, this is true and no browser opens. If A had
        // been deleted and B was made, the ids differ and B is opened.
        result.share_updated = outcome.share_url && old && shot.share && shot.share->public_id == *old;
        if (outcome.share_url && !result.share_updated) open_share_link(app, *outcome.share_url);
        result.share_url = outcome.share_url;
        result.upload_error = outcome.error;
    }

    if (app.get_window(kEditorLabel)) {
        // Marks that closing the window need not deliver again. With an empty clipboard the flag
        // stays as it was.
        if (result.clipboard != ClipboardOutcome::none) shot.delivered = true;
        pending_slot(app).restore(std::move(shot));
    }
    emit_finished(app, result);
    return result;
}

}  // namespace zolmi::screenshot
