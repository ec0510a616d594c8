/*
 * Turns the picture in a file's ID3v2 tag, or a picture's own bytes, into a small JPEG or PNG in
 * memory. file_thumbnail opens the file, picks one APIC frame and hands its bytes to
 * make_thumbnail. That function feeds them to a GdkPixbufLoader, which calls size_prepared once
 * the header is known. The two share a Sizing: the format goes in, and a refusal for size comes
 * back and ends the feeding.
 */
#include "tag_utils/thumbnail.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/files.hpp"
#include "tag_utils/copy_stream.hpp"
#include "tag_utils/tag_guard.hpp"

namespace tunvera::tag_utils {

namespace {

Outcome<Thumbnail> no_picture(std::string why) {
    return Outcome<Thumbnail>::failure(FailureKind::tag_error, std::move(why));
}

// The loader's type by the picture's own first bytes, not by the MIME text its frame claims.
const char* picture_type(const std::string& bytes) {
    // The length is tested first, so memcmp never reads past the end of a short or empty picture.
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0)
        return "jpeg";
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1A\n", 8) == 0)
        return "png";
    return nullptr;
}

// Passed by address to size_prepared: jpeg is set before feeding starts, too_large is its answer.
struct Sizing {
    bool jpeg = false;
    bool too_large = false;
};

// The loader says the picture's size before it decodes: the thumbnail's size is set here,
// or, for a picture over the limits, a size that stops the decoding at once.
void size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* sizing = static_cast<Sizing*>(data);
    const long long w = width;
    const long long h = height;
    const long long side = std::max(w, h);
    // The longer side becomes 96 and the other keeps the ratio: 3000 x 2000 gives 96 x 64. The
    // floor of 1 matters for thin pictures: 5000 x 20 would otherwise round down to a height of 0.
    const long long tw = side <= THUMBNAIL_SIZE ? w : std::max(1LL, w * THUMBNAIL_SIZE / side);
    const long long th = side <= THUMBNAIL_SIZE ? h : std::max(1LL, h * THUMBNAIL_SIZE / side);
    long long decoded = w * h;
    if (sizing->jpeg) {
        // As the JPEG loader picks its reduction: the largest that still covers the target.
        for (long long d = 8; d > 1; d /= 2) {
            // The division rounds up. For 3000 x 2000 and d = 8 this is 375 x 250, which covers 96
            // x 64, so 93750 pixels count as decoded. A 100 x 100 picture passes at no d and keeps
            // its full 10000.
            if ((w + d - 1) / d >= tw && (h + d - 1) / d >= th) {
                decoded = ((w + d - 1) / d) * ((h + d - 1) / d);
                break;
            }
        }
    }
    // A 5000 x 4000 PNG is refused, as its 20,000,000 pixels exceed 4096 x 4096; a JPEG of that
    // size counts as 625 x 500 and passes.
    if (w <= 0 || h <= 0 || w * h > MAX_PICTURE_PIXELS || decoded > MAX_DECODED_PIXELS) {
        sizing->too_large = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);  // "do not load"
        return;
    }
    gdk_pixbuf_loader_set_size(loader, static_cast<int>(tw), static_cast<int>(th));
}

template <class T>
using GPtr = std::unique_ptr<T, void (*)(gpointer)>;

}  // namespace

Outcome<Thumbnail> make_thumbnail(const std::string& picture) {
    const char* type = picture_type(picture);
    if (!type)
        return no_picture("The picture is neither JPEG nor PNG");
    GError* error = nullptr;
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &error), g_object_unref);
    if (!loader) {
        g_clear_error(&error);
        return no_picture("No decoder for the picture");
    }
    Sizing sizing{std::strcmp(type, "jpeg") == 0, false};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(size_prepared), &sizing);
    // Fed in pieces, so that a picture over the limits is left after its header.
    constexpr std::size_t PIECE = std::size_t{64} * 1024;
    bool fed = true;
    // The handler runs inside the write call, so too_large can change between pieces. A picture of
    // 150000 bytes goes in as 65536, 65536 and 18928.
    for (std::size_t at = 0; fed && at < picture.size() && !sizing.too_large; at += PIECE) {
        const std::size_t n = std::min(PIECE, picture.size() - at);
        fed = gdk_pixbuf_loader_write(loader.get(),
                                      reinterpret_cast<const guchar*>(picture.data() + at), n,
                                      &error) != FALSE;
    }
    // GLib wants the error null before its address is passed to another call, so it is cleared
    // after each step.
    g_clear_error(&error);
    // The loader must be closed before its last reference goes, even after a failed write. A
    // cut-off picture may fail only here, so the result is kept beside fed.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
    g_clear_error(&error);
    // Tested before the decoding results, because a stopped load can also leave no pixbuf and
    // would get the wrong text.
    if (sizing.too_large)
        return no_picture("The picture is too large to show");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!fed || !closed || !pixbuf)
        return no_picture("The picture cannot be decoded");
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    gchar* buffer = nullptr;
    gsize size = 0;
    const gboolean saved =
        alpha ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)
              : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", "85",
                                          nullptr);
    g_clear_error(&error);
    // Takes ownership before the check below, so each return frees the buffer.
    GPtr<gchar> owned(buffer, g_free);
    if (!saved || !buffer)
        return no_picture("The picture cannot be encoded");
    return Outcome<Thumbnail>::success(
        Thumbnail{alpha ? "image/png" : "image/jpeg", std::string(buffer, size)});
}

Outcome<Thumbnail> file_thumbnail(const std::string& path) {
    auto opened = files::open_regular(path);
    if (!opened.ok()) {
        return Outcome<Thumbnail>::failure(
            FailureKind::file_error,
            opened.code ? std::strerror(opened.code.value()) : "Not a regular file");
    }
    tag_utils::CopyStream stream(std::move(*opened.value), path);
    tag_utils::GuardedFrames frames;
    // Must come before the MPEG::File, whose constructor already reads the tag. Both objects are
    // declared ahead of it because it keeps pointers to them.
    if (!tag_utils::guard_reading(stream, frames))
        return no_picture("The tag is too large to read");
    TagLib::MPEG::File mp3(&stream, &frames, false);
    if (!mp3.isValid() || !mp3.hasID3v2Tag())
        return no_picture("No picture in the file");
    const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;
    for (TagLib::ID3v2::Frame* frame : mp3.ID3v2Tag()->frameList("APIC")) {
        const auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (!p)
            continue;
        // A front cover ends the search wherever it stands; otherwise the first picture found
        // stays chosen.
        if (p->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) {
            chosen = p;
            break;
        }
        if (!chosen)
            chosen = p;
    }
    if (!chosen)
        return no_picture("No picture in the file");
    const TagLib::ByteVector& data = chosen->picture();
    return make_thumbnail(std::string(data.data(), data.size()));
}

}  // namespace tunvera::tag_utils
