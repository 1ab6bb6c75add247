// The one translation unit that compiles stb_image_write (the screenshot's PNG encoder).
// Everything else includes the header only. stb_easy_font is header-only with static
// functions and is included by the renderer alone.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
