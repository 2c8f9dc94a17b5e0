namespace pilsar::protocol {}
