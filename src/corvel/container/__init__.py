"""The zip container: reading packages (`archive`), writing them (`zipwriter`)
and finding their parts by relationship (`parts`)."""
