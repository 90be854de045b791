-- wrk script for bench/run: every request is a small valid form submission to POST /.
wrk.method = "POST"
wrk.path = "/"
wrk.body = "name=Ann&email=a%40b.c&hidden1=hidden+value"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
