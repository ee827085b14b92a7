// A stand-in for the DRM capture library: the functions the program looks
// up, doing nothing. STAND_IN_ABI sets what drmtap_version() reports;
// STAND_IN_WITHOUT_CURSOR_RELEASE leaves drmtap_cursor_release out.
#ifndef STAND_IN_ABI
#define STAND_IN_ABI 1284
#endif

extern "C" {

int drmtap_version() { return STAND_IN_ABI; }
void* drmtap_open(const void*) { return nullptr; }
void drmtap_close(void*) {}
int drmtap_list_devices(void*, int) { return 0; }
int drmtap_list_displays(void*, void*, int) { return 0; }
const char* drmtap_render_node(void*) { return nullptr; }
int drmtap_grab_desc(void*, void*, void*) { return -1; }
void drmtap_frame_release(void*, void*) {}
void* drmtap_open_render(const char*) { return nullptr; }
int drmtap_convert_dmabuf(void*, const void*, void*) { return -1; }
int drmtap_get_cursor(void*, void*) { return -1; }
#ifndef STAND_IN_WITHOUT_CURSOR_RELEASE
void drmtap_cursor_release(void*, void*) {}
#endif
const char* drmtap_error(void*) { return "stand-in"; }

}  // extern "C"
