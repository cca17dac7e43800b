# The same host built with pkg-config alone (no CMake), into ./build-host-pc:
#   PKG_CONFIG_PATH=<prefix>/lib/pkgconfig make -f examples/host/pkg-config.mk
HERE := $(dir $(lastword $(MAKEFILE_LIST)))
OUT ?= build-host-pc
PKGS := OrkaVideoKits Qt5Widgets Qt5Quick
# Qt's own headers insist on position-independent code.
CXXFLAGS ?= -O2
CXXFLAGS += -std=c++17 -fPIC $(shell pkg-config --cflags $(PKGS))
# The install's QML import path, for a host that adds it (as the CMake build defines it).
CXXFLAGS += -DHOST_QML_IMPORT_DIR='"$(shell pkg-config --variable=qmldir OrkaVideoKits)"'
LDLIBS += $(shell pkg-config --libs $(PKGS))
RCC := $(shell pkg-config --variable=host_bins Qt5Core)/rcc

$(OUT)/host: $(OUT)/main.o $(OUT)/qrc_host.o
	$(CXX) -o $@ $^ $(LDLIBS)
$(OUT)/main.o: $(HERE)main.cpp | $(OUT)
	$(CXX) $(CXXFLAGS) -c -o $@ $<
$(OUT)/qrc_host.cpp: $(HERE)host.qrc $(HERE)tiles.qml | $(OUT)
	$(RCC) --name host -o $@ $<
$(OUT)/qrc_host.o: $(OUT)/qrc_host.cpp
	$(CXX) $(CXXFLAGS) -c -o $@ $<
$(OUT):
	mkdir -p $@
