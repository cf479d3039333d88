// Element types and float16 live here.
