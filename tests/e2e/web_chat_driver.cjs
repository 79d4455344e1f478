// Drives the relay's web chat in headless Chromium through the DevTools protocol:
//   node web_chat_driver.cjs HANDOFF_URL SCREENSHOT_PATH MESSAGE
// puppeteer-core is looked up in $VELTRIO_WEB_TOOLS/node_modules; the browser is $CHROMIUM or
// /usr/bin/chromium. Prints what the page shows as one JSON line; exits 1 on any failure.
'use strict';
const path = require('path');
const puppeteer = require(path.join(process.env.VELTRIO_WEB_TOOLS || '', 'node_modules', 'puppeteer-core'));

(async () => {
  const [url, screenshot, message] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    page.on('console', (m) => console.error('page: ' + m.text()));
    await page.setViewport({ width: 900, height: 720 });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('status').textContent === 'connected', { timeout: 30000 })
      .catch(async (e) => { throw new Error(e.message + ' (status: ' + await page.$eval('#status', (s) => s.textContent) + ')'); });
    await page.waitForSelector('#sessions li', { timeout: 10000 });
    await page.type('#message', message);
    await page.click('#send');
    const expected = 'You said: "' + message + '"';
    await page.waitForFunction(
      (text) => [...document.querySelectorAll('#transcript p.assistant')].some((p) => p.dataset.final === 'true' && p.textContent.includes(text)),
      { timeout: 30000 }, expected);
    await page.screenshot({ path: screenshot });
    const shown = await page.evaluate(() => ({
      status: document.getElementById('status').textContent,
      signedIn: document.getElementById('signed-in').textContent,
      sessions: [...document.querySelectorAll('#sessions li')].map((li) => li.textContent),
      user: [...document.querySelectorAll('#transcript p.user')].map((p) => p.textContent),
      assistant: [...document.querySelectorAll('#transcript p.assistant')].map((p) => p.textContent),
      scriptCookies: document.cookie,
    }));
    console.log(JSON.stringify(shown));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
