# Thin wrappers around the scripts, for those who have make.
.PHONY: demo test clean

demo:
	scripts/demo

test:
	scripts/test

clean:
	rm -rf build
