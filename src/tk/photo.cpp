/*
 * Ties a Tk photo image to the lifetime of a C++ object and fills it with 32-bit pixels. The
 * object refers to its image by name: put and the size queries turn that name into a Tk handle
 * through find, while creation, deletion and pixel reads run as Tcl commands through Interp::call.
 */
#include "tk/photo.hpp"

#include <tcl.h>
#include <tk.h>

#include <atomic>
#include <bit>
#include <cstdio>

#include "tk/interp.hpp"

namespace nimbrel::tk {
namespace {

std::atomic<std::uint64_t> next_photo{1};

// Looks the handle up afresh on each use; off the Tk thread, Interp::current() throws before Tk is
// reached.
Tk_PhotoHandle find(const std::string& name) {
    Tk_PhotoHandle handle = Tk_FindPhoto(Interp::current().raw(), name.c_str());
    if (handle == nullptr) throw TclError("image \"" + name + "\" doesn't exist");
    return handle;
}

}  // namespace

Photo::Photo() : name_("nimbrel_photo" + std::to_string(next_photo++)) {
    Interp::current().call({"image", "create", "photo", name_});
}

// Without a live interpreter on this thread Interp::current() would throw, and an exception
// leaving a destructor ends the program.
Photo::~Photo() {
    if (!Interp::exists_on_this_thread()) return;
    try {
        Interp::current().call({"image", "delete", name_});
    } catch (const std::exception&) {
        // Gone with its interpreter already.
    }
}

void Photo::put(const PixelBlock& block) const {
    Tcl_Interp* interp = Interp::current().raw();
    Tk_PhotoHandle handle = find(name_);
    Tk_PhotoImageBlock tk_block{};
    tk_block.pixelPtr = const_cast<unsigned char*>(block.data);
    tk_block.width = block.width;
    tk_block.height = block.height;
    tk_block.pitch = block.stride;
    tk_block.pixelSize = 4;
    // Byte offsets of red, green, blue and alpha within one native 32-bit pixel.
    if constexpr (std::endian::native == std::endian::little) {
        // The pixel 0xFF112233 lies in memory as 33 22 11 FF, so red (11) is at byte 2 and alpha
        // at byte 3.
        tk_block.offset[0] = 2;
        tk_block.offset[1] = 1;
        tk_block.offset[2] = 0;
        tk_block.offset[3] = 3;
    } else {
        tk_block.offset[0] = 1;
        tk_block.offset[1] = 2;
        tk_block.offset[2] = 3;
        tk_block.offset[3] = 0;
    }
    // A smaller block must shrink the image too: PutBlock only ever grows it.
    if (Tk_PhotoSetSize(interp, handle, block.width, block.height) != TCL_OK ||
        Tk_PhotoPutBlock(interp, handle, &tk_block, 0, 0, block.width, block.height,
                         TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
        std::string message = Tcl_GetStringResult(interp);
        Tcl_ResetResult(interp);
        throw TclError(message);
    }
}

int Photo::width() const {
    int width = 0, height = 0;
    Tk_PhotoGetSize(find(name_), &width, &height);
    return width;
}

int Photo::height() const {
    int width = 0, height = 0;
    Tk_PhotoGetSize(find(name_), &width, &height);
    return height;
}

std::string Photo::colour_at(int x, int y) const {
    // Tk answers in decimal: "255 128 0" splits into three words and becomes "#ff8000", whose
    // seven characters and NUL fill text exactly.
    std::vector<std::string> rgb =
        split_list(Interp::current().call({name_, "get", std::to_string(x), std::to_string(y)}));
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", std::stoi(rgb.at(0)), std::stoi(rgb.at(1)),
                  std::stoi(rgb.at(2)));
    return text;
}

}  // namespace nimbrel::tk
