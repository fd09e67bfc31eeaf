// A camera for the tests, the demo and the benchmark: serves H.264 over RTSP
// at rtsp://127.0.0.1:<port>/cam until SIGTERM or SIGINT, either a live test
// picture encoded as it goes (one stream shared by every client) or a
// pre-encoded Matroska clip at its own rate, with no encoder running (each
// client gets a stream of its own from the clip's start: a shared one fails
// some of many clients that set up at once).
//   rtsp_test_server <port> [fps]
//   rtsp_test_server <port> --clip <clip.mkv>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

GMainLoop* loop = nullptr;

gboolean Quit(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool clip = argc == 4 && std::string(argv[2]) == "--clip";
  if (argc < 2 || argc > 4 || (argc == 4 && !clip)) {
    std::fprintf(stderr,
                 "usage: rtsp_test_server <port> [fps]\n"
                 "       rtsp_test_server <port> --clip <clip.mkv>\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  const std::string fps = argc == 3 ? argv[2] : "25";
  loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, argv[1]);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string launch =
      clip ? std::string("( filesrc location=\"") + argv[3] +
                 "\" ! matroskademux ! h264parse ! rtph264pay "
                 "name=pay0 pt=96 config-interval=-1 )"
           : "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,"
             "height=240,framerate=" +
                 fps +
                 "/1 ! x264enc tune=zerolatency "
                 "speed-preset=ultrafast key-int-max=" +
                 fps +
                 " ! rtph264pay name=pay0 "
                 "pt=96 config-interval=-1 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, clip ? FALSE : TRUE);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "rtsp_test_server: cannot listen on port %s\n",
                 argv[1]);
    return 1;
  }
  g_unix_signal_add(SIGTERM, Quit, nullptr);
  g_unix_signal_add(SIGINT, Quit, nullptr);
  std::printf("serving rtsp://127.0.0.1:%s/cam\n", argv[1]);
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
