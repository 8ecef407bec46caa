// orrery-thumb: decodes pictures and writes their thumbnails, in a process of its own, so that
// a corrupt or hostile file can at worst take this helper down (the agent kills it after its
// time-out, makes no thumbnail of that file and starts another helper).
//
//   orrery-thumb --probe              prints the lower-case extensions it can read, one line
//   orrery-thumb --serve              makes one thumbnail per request on standard input, and
//                                     answers on standard output (helper/protocol.h), until
//                                     its input ends
//   orrery-thumb SOURCE OUT EXT       writes a JPEG (quality 62, at most 320 px on the longer
//                                     side, never enlarged, RGB) to OUT; exit 0 only then
//
// EXT picks the decoder: camera raw files give their embedded preview (LibRaw), everything else
// goes through libvips with only the loaders of ordinary photo formats allowed.
#include <gmodule.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>

#ifdef ORRERY_HAVE_LIBRAW
#include <libraw/libraw.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orrery/thumbs/helper/protocol.h"

// GCC names the sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORRERY_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ORRERY_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORRERY_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ORRERY_TSAN 1
#endif
#endif

#if defined(ORRERY_ASAN)
// glib and libvips keep caches for the life of the process; at exit they are not leaks of ours,
// and a leak report would turn a good thumbnail into a failed run.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

constexpr int SIZE = 320;
constexpr int QUALITY = 62;

const std::set<std::string> RAW = {"arw", "cr2", "cr3", "dng", "nef", "nrw",
                                   "orf", "pef", "raf", "rw2", "srw"};

// Loaders of ordinary photo formats, tried whatever the extension says (a PNG saved as ".jpg"
// still works); every other loader (PDF, SVG, ImageMagick, ...) stays blocked.
const char* const SAFE_LOADERS[] = {"VipsForeignLoadJpeg",  "VipsForeignLoadPng",
                                    "VipsForeignLoadTiff",  "VipsForeignLoadWebp",
                                    "VipsForeignLoadNsgif", "VipsForeignLoadHeif"};

// Extension → the loader it needs to be worth offering. Photoshop files only through
// ImageMagick, which is allowed for them alone.
struct ExtLoader {
  const char* ext;
  const char* loader;
};
const ExtLoader EXT_LOADERS[] = {
    {"jpg", "VipsForeignLoadJpeg"},  {"jpeg", "VipsForeignLoadJpeg"},
    {"png", "VipsForeignLoadPng"},   {"tif", "VipsForeignLoadTiff"},
    {"tiff", "VipsForeignLoadTiff"}, {"webp", "VipsForeignLoadWebp"},
    {"gif", "VipsForeignLoadNsgif"}, {"heic", "VipsForeignLoadHeif"},
    {"heif", "VipsForeignLoadHeif"}, {"psd", "VipsForeignLoadMagick"},
};

bool has_type(const char* name) {
  return g_type_from_name(name) != 0;
}

// Owns one reference to a VipsImage.
struct ImageRef {
  VipsImage* im = nullptr;
  ImageRef() = default;
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (im) g_object_unref(im);
  }
  VipsImage** out() { return &im; }
  // Replaces the image with the result of the next step.
  void take(ImageRef& next) {
    if (im) g_object_unref(im);
    im = next.im;
    next.im = nullptr;
  }
};

void fail(const char* what) {
  const char* detail = vips_error_buffer();
  std::fprintf(stderr, "orrery-thumb: %s%s%s\n", what, detail && *detail ? ": " : "",
               detail ? detail : "");
}

// Turns a VIPS thumbnail into an 8-bit sRGB picture without alpha (on white) and saves it.
bool save_jpeg(ImageRef& img, const char* out) {
  if (img.im->Type != VIPS_INTERPRETATION_sRGB) {
    ImageRef next;
    if (vips_colourspace(img.im, next.out(), VIPS_INTERPRETATION_sRGB, nullptr)) {
      fail("colour conversion failed");
      return false;
    }
    img.take(next);
  }
  if (vips_image_hasalpha(img.im)) {
    ImageRef next;
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    int rc = vips_flatten(img.im, next.out(), "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc) {
      fail("flatten failed");
      return false;
    }
    img.take(next);
  }
  if (img.im->BandFmt != VIPS_FORMAT_UCHAR) {
    ImageRef next;
    if (vips_cast_uchar(img.im, next.out(), nullptr)) {
      fail("cast failed");
      return false;
    }
    img.take(next);
  }
  if (vips_jpegsave(img.im, out, "Q", QUALITY, "strip", TRUE, nullptr)) {
    fail("cannot write the JPEG");
    return false;
  }
  return true;
}

// Truncated or broken data is an error, not a grey half picture.
constexpr const char* LOAD_OPTIONS = "fail_on=error";

bool photo(const char* src, const char* out, bool by_name) {
  ImageRef img;
  if (by_name) {
    // ImageMagick's loader reads files only by name, and takes no load options that way.
    if (vips_thumbnail(src, img.out(), SIZE, "height", SIZE, "size", VIPS_SIZE_DOWN, nullptr)) {
      fail("cannot read the picture");
      return false;
    }
    return save_jpeg(img, out);
  }
  // Through a source the load options reach the loader (the file-name form drops them), and a
  // "[" in the file's name means nothing.
  struct SourceRef {
    VipsSource* s;
    ~SourceRef() {
      if (s) g_object_unref(s);
    }
  } source{vips_source_new_from_file(src)};
  if (!source.s) {
    fail("cannot open the picture");
    return false;
  }
  if (vips_thumbnail_source(source.s, img.out(), SIZE, "height", SIZE, "size", VIPS_SIZE_DOWN,
                            "option_string", LOAD_OPTIONS, nullptr)) {
    fail("cannot read the picture");
    return false;
  }
  return save_jpeg(img, out);
}

#ifdef ORRERY_HAVE_LIBRAW
struct MemImageFree {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

// LibRaw's orientation code → the clockwise turn that undoes it.
bool turn_for(int flip, VipsAngle& angle) {
  switch (flip) {
    case 3:
      angle = VIPS_ANGLE_D180;
      return true;
    case 5:
      angle = VIPS_ANGLE_D270;
      return true;
    case 6:
      angle = VIPS_ANGLE_D90;
      return true;
    default:
      return false;
  }
}

bool raw(const char* src, const char* out) {
  auto lr = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  if (lr->open_file(src) != LIBRAW_SUCCESS || lr->unpack_thumb() != LIBRAW_SUCCESS) {
    std::fprintf(stderr, "orrery-thumb: no preview in the raw file\n");
    return false;
  }
  int err = 0;
  std::unique_ptr<libraw_processed_image_t, MemImageFree> mem(lr->dcraw_make_mem_thumb(&err));
  if (!mem || mem->data_size == 0) {
    std::fprintf(stderr, "orrery-thumb: cannot extract the preview\n");
    return false;
  }
  const int flip = lr->imgdata.sizes.flip;
  bool turn = false;

  // The pipeline reads `mem` lazily: it lives until the save is done.
  ImageRef img;
  if (mem->type == LIBRAW_IMAGE_JPEG) {
    {
      // A preview that carries its own orientation is turned by the thumbnailer.
      ImageRef header;
      if (!(header.im = vips_image_new_from_buffer(mem->data, mem->data_size, "", nullptr))) {
        fail("cannot read the preview");
        return false;
      }
      turn = vips_image_get_orientation(header.im) <= 1;
    }
    if (vips_thumbnail_buffer(mem->data, mem->data_size, img.out(), SIZE, "height", SIZE, "size",
                              VIPS_SIZE_DOWN, "option_string", LOAD_OPTIONS, nullptr)) {
      fail("cannot read the preview");
      return false;
    }
  } else if (mem->type == LIBRAW_IMAGE_BITMAP && (mem->bits == 8 || mem->bits == 16) &&
             (mem->colors == 1 || mem->colors == 3) && mem->width > 0 && mem->height > 0 &&
             static_cast<std::size_t>(mem->width) * mem->height * mem->colors * (mem->bits / 8) <=
                 mem->data_size) {
    ImageRef bitmap;
    bitmap.im =
        vips_image_new_from_memory(mem->data, mem->data_size, mem->width, mem->height, mem->colors,
                                   mem->bits == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    if (!bitmap.im) {
      fail("cannot read the preview");
      return false;
    }
    if (mem->bits == 16)
      bitmap.im->Type = mem->colors == 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
    else
      bitmap.im->Type = mem->colors == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    if (vips_thumbnail_image(bitmap.im, img.out(), SIZE, "height", SIZE, "size", VIPS_SIZE_DOWN,
                             nullptr)) {
      fail("cannot scale the preview");
      return false;
    }
    turn = true;
  } else {
    std::fprintf(stderr, "orrery-thumb: unsupported preview format\n");
    return false;
  }

  VipsAngle angle;
  if (turn && turn_for(flip, angle)) {
    ImageRef next;
    if (vips_rot(img.im, next.out(), angle, nullptr)) {
      fail("cannot turn the preview");
      return false;
    }
    img.take(next);
  }
  return save_jpeg(img, out);
}
#endif

// A hostile file must not be able to take the whole machine's memory. Sanitizer builds reserve
// vast address ranges up front and are left alone.
void limit_memory() {
#if !defined(ORRERY_ASAN) && !defined(ORRERY_TSAN)
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = rlim_t{4} << 30;
  ::setrlimit(RLIMIT_AS, &lim);
#endif
}

// ImageMagick decides by content, not by name: only a file that starts as a Photoshop file does
// is handed to it.
bool is_photoshop(const char* src) {
  char head[4] = {};
  FILE* f = std::fopen(src, "rb");
  if (!f) return false;
  const bool ok = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  return ok && std::memcmp(head, "8BPS", 4) == 0;
}

// ImageMagick's rules for this run (the PSD reader alone) live in magick/policy.xml beside the
// helper; without them ImageMagick is not used at all.
bool restrict_magick() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  std::string dir(exe, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/') + 1) + "magick";
  if (::access((dir + "/policy.xml").c_str(), R_OK) != 0) return false;
  return ::setenv("MAGICK_CONFIGURE_PATH", dir.c_str(), 1) == 0;
}

// libvips loads every plug-in module at start (ImageMagick, PDF, ...), which costs more than a
// small thumbnail takes. When we know the module folder, start without them and open only the
// ones a picture needs, when it first does; the modules register their loaders as they open.
#ifdef ORRERY_VIPS_MODULES
void skip_modules() {
  ::setenv("VIPSHOME", "/nonexistent/orrery-thumb", 1);
}
void open_module(const char* name) {
  static std::set<std::string> opened;
  if (!opened.insert(name).second) return;
  const std::string path = std::string(ORRERY_VIPS_MODULES) + "/vips-" + name + ".so";
  if (GModule* m = g_module_open(path.c_str(), G_MODULE_BIND_LAZY)) g_module_make_resident(m);
}
#else
void skip_modules() {}
void open_module(const char*) {}
#endif

// Whether ImageMagick's rules were found (restrict_magick, before libvips started).
bool g_magick_ruled = false;

// Lets the tests make this helper crash or hang on a crafted picture; off unless the
// environment asks for it.
void test_faults(const char* src) {
  static const bool on = [] {
    const char* v = std::getenv("ORRERY_THUMB_TEST_FAULTS");
    return v && *v;
  }();
  if (!on) return;
  char head[32] = {};
  FILE* f = std::fopen(src, "rb");
  if (!f) return;
  const std::size_t n = std::fread(head, 1, sizeof head - 1, f);
  std::fclose(f);
  const std::string start(head, n);
  if (start.rfind("orrery-test-crash", 0) == 0) {
    struct rlimit no_core = {0, 0};  // no core file of a planned crash
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
  }
  if (start.rfind("orrery-test-hang", 0) == 0)
    while (true) ::pause();
}

// One thumbnail: a JPEG at `out`, or false with nothing left at `out`.
bool make_one(const char* src, const char* out, const std::string& ext) {
  test_faults(src);
  bool ok = false;
  if (ext == "psd") {
    if (!g_magick_ruled) {
      std::fprintf(stderr, "orrery-thumb: no ImageMagick rules beside the helper\n");
    } else if (!is_photoshop(src)) {
      std::fprintf(stderr, "orrery-thumb: not a Photoshop file\n");
    } else {
      open_module("magick");
      vips_operation_block_set("VipsForeignLoadMagick", FALSE);
      ok = photo(src, out, true);
      vips_operation_block_set("VipsForeignLoadMagick", TRUE);
    }
  } else if (RAW.count(ext)) {
#ifdef ORRERY_HAVE_LIBRAW
    ok = raw(src, out);
#else
    std::fprintf(stderr, "orrery-thumb: built without LibRaw\n");
#endif
  } else {
    if (ext == "heic" || ext == "heif") open_module("heif");
    ok = photo(src, out, false);
  }
  // libvips reads lazily: a picture can fail while the JPEG is being written, which leaves a
  // cut file behind. A failed run leaves nothing.
  if (!ok) std::remove(out);
  vips_error_clear();
  return ok;
}

bool read_exactly(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Answers requests until the maker closes our input (or sends something we cannot read). Each
// request also arms an alarm a little past the maker's own time-out, so a picture that hangs
// this helper ends it even when nobody is left to kill it.
int serve() {
  namespace proto = orrery::thumb_protocol;
  while (true) {
    unsigned char head[4];
    if (!read_exactly(0, head, sizeof head)) return 0;
    const std::uint32_t n = proto::frame_length(head);
    if (n > proto::MAX_FRAME) return 2;
    std::string payload(n, '\0');
    proto::Request req;
    if (!read_exactly(0, payload.data(), n) || !proto::decode(payload, req)) return 2;
    if (req.seconds > 0) ::alarm(static_cast<unsigned>(std::min(req.seconds, 86400.0)) + 5);
    const bool ok = make_one(req.src.c_str(), req.out.c_str(), req.ext);
    ::alarm(0);
    if (!write_all(1, proto::frame(ok ? proto::OK : proto::failure("no thumbnail")))) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  limit_memory();
  const bool probe = argc == 2 && std::strcmp(argv[1], "--probe") == 0;
  const bool serving = argc == 2 && std::strcmp(argv[1], "--serve") == 0;
  if (!probe && !serving && argc != 4) {
    std::fprintf(stderr,
                 "usage: orrery-thumb --probe | orrery-thumb --serve | "
                 "orrery-thumb SOURCE OUT EXT\n");
    return 2;
  }
  skip_modules();
  g_magick_ruled = restrict_magick();
  if (VIPS_INIT(argv[0])) {
    fail("cannot start libvips");
    return 1;
  }
  // One thread: thumbnails are background work and must not crowd the machine.
  vips_concurrency_set(1);
  vips_cache_set_max(0);

  if (probe) {
    open_module("heif");
    if (g_magick_ruled) open_module("magick");
    std::string line;
    for (const auto& e : EXT_LOADERS)
      if (has_type(e.loader)) line += std::string(line.empty() ? "" : " ") + e.ext;
#ifdef ORRERY_HAVE_LIBRAW
    if (has_type("VipsForeignLoadJpeg"))
      for (const auto& e : RAW) line += " " + e;
#endif
    std::printf("%s\n", line.c_str());
    return 0;
  }

  // Only the loaders of ordinary photo formats, whatever a file claims to be; ImageMagick is
  // let in for one Photoshop file at a time.
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* loader : SAFE_LOADERS) vips_operation_block_set(loader, FALSE);

  if (serving) return serve();
  const bool ok = make_one(argv[1], argv[2], argv[3]);
  vips_shutdown();
  return ok ? 0 : 1;
}
