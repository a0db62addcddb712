# Sourced by the packaging tests: named cases, each passing or failing as a
# whole. A test calls start_case NAME, then problem TEXT for each fault, then
# end; finish prints the count and sets the status.
passed=0
failed=0
case_ok=1
name=

start_case() {
	name=$1
	case_ok=1
}

problem() {
	echo "FAIL [$name]: $*" >&2
	case_ok=0
}

end() {
	if [ "$case_ok" = 1 ]; then
		passed=$((passed + 1))
		echo "ok   [$name]"
	else
		failed=$((failed + 1))
	fi
}

finish() {
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ]
}
