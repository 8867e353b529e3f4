// Settings window: the home page's line when the stored settings are not the
// ones in effect (a corrupt file set aside at start).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/harness.mjs';
import { openSettings, view, PROVIDERS } from './settings-fixtures.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const NOTICE = '设置文件损坏，已备份为 settings.json.bad，现在用的是默认设置';
const shown = (h) =>
  h.page.evaluate(() => {
    const el = document.getElementById('hmNotice');
    const home = document.querySelector('section.page[data-page="home"]');
    return el && !el.hidden && home.contains(el) && el.offsetParent !== null ? el.textContent : null;
  });

test('a notice in the settings view is shown on the home page and stays through later views', async () => {
  const h = await openSettings(browser, { answers: { 'settings:get': { ...view(), providers: PROVIDERS, notice: NOTICE } } });
  assert.equal(await shown(h), NOTICE);

  // Later views (a change, an announcement) carry no notice: it stays.
  await h.emit('cv:settings', view({ muted: true }));
  await h.settle();
  assert.equal(await shown(h), NOTICE);
  assert.equal(await h.page.locator('#hmNotice').count(), 1, 'shown once, not once per view');
});

test('without a notice the home page has no such line', async () => {
  const h = await openSettings(browser);
  assert.equal(await shown(h), null);
});
