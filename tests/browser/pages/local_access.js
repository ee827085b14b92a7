// Installed by the local sign-in browser test into a page of the device's
// own origin (evaluated there as one expression): calls made with the
// page's own cookies and fetch, as the web interface makes them, and what
// the page's scripts can see of the cookies.
(() => {
  const cookies = () =>
    document.cookie
      .split('; ')
      .filter((c) => c.length > 0)
      .map((c) => {
        const at = c.indexOf('=');
        return { name: c.slice(0, at), value: c.slice(at + 1) };
      });
  const cookie = (name) => {
    const found = cookies().find((c) => c.name === name);
    return found ? found.value : null;
  };
  // One call; {status, json} (json null when the body is not JSON).
  // `csrf`: the value of the X-CSRF-Token header, none when absent.
  const call = async (method, path, options = {}) => {
    const headers = {};
    if (options.body !== undefined) headers['Content-Type'] = 'application/json';
    if (options.csrf !== undefined) headers['X-CSRF-Token'] = options.csrf;
    const reply = await fetch(path, {
      method,
      headers,
      credentials: 'same-origin',
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
    });
    const text = await reply.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch (e) {
      json = null;
    }
    return { status: reply.status, json };
  };
  window.localAccess = {
    cookieNames: () => cookies().map((c) => c.name),
    cookie,
    call,
    // A state-changing call that repeats the CSRF cookie, as the page must.
    submit: (method, path, body) => call(method, path, { body, csrf: cookie('x-csrf-token') || '' }),
  };
  return true;
})()
