// A Tk photo image filled from pixels drawn elsewhere (the statistics figure).
//
// The image is created with a generated name; widgets show it through -image name().
// Tk thread only, like every call into Tk.
#pragma once

#include <string>

namespace nimbrel::tk {

// The pixel layout of cairo's ARGB32 images: 32 bits per pixel in native byte order, alpha in
// the top byte, then red, green, blue.
struct PixelBlock {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
};

class Photo {
  public:
    // `image create photo` with a new name. Throws TclError when Tk refuses.
    Photo();
    // Deletes the image (widgets showing it go blank) while the interpreter lives.
    ~Photo();
    Photo(const Photo&) = delete;
    Photo& operator=(const Photo&) = delete;

    const std::string& name() const { return name_; }

    // Makes the image exactly the block's size and copies the block in (Tk_PhotoPutBlock).
    // Throws TclError when Tk cannot (out of memory).
    void put(const PixelBlock& block) const;

    int width() const;
    int height() const;
    // The pixel at (x, y) as Tk reads it: "#rrggbb". Tests.
    std::string colour_at(int x, int y) const;

  private:
    std::string name_;
};

}  // namespace nimbrel::tk
