# Thin wrappers; the work is done by CMake presets and the scripts in scripts/.
.PHONY: demo test build clean

build:
	scripts/install-deps
	cmake --preset release
	cmake --build --preset release

demo: build
	scripts/demo

test:
	scripts/install-deps --test
	scripts/run-tests

clean:
	rm -rf build
