import { expect, test } from 'vitest';
import { bytesToMb, groupsOf, mbToBytes, monitorReference, ruleChatId, shownFileTypes, shownRuleName } from './monitorLogic.js';

const labels = { 'file_types.all': 'All', 'file_types.video': 'Videos', 'file_types.image': 'Images', 'file_types.document': 'Docs', 'file_types.archive': 'Archives', unknown: 'Unknown' };
const t = (k) => labels[k] ?? k;

test.each([
  [{ chatId: '__saved__' }, 'Saved Messages'],
  [{ chatId: 'mychannel', chatName: 'My' }, '@mychannel'],
  [{ chatId: '123', chatName: 'Named' }, 'Named'],
  [{ chatId: '123', chatNumericId: '-100123' }, 'ID: -100123'],
  [{ chatId: '123' }, '123'],
  [{}, 'Unknown'],
])('shown name of %j', (rule, name) => expect(shownRuleName(rule, t)).toBe(name));

test.each([
  ['', 'All'],
  ['MP4, jpg', 'Videos, Images'],
  ['exe', 'All'],
  ['zip,pdf', 'Docs, Archives'],
])('shown file types %j', (v, shown) => expect(shownFileTypes(v, t)).toBe(shown));

test('editing selects every group with one of the extensions', () => {
  expect(groupsOf('MKV,7z').map((g) => g.key)).toEqual(['file_types.video', 'file_types.archive']);
});

test('the minimum size goes out in bytes and comes back in MB', () => {
  expect(mbToBytes(5)).toBe(5 * 1048576);
  expect(mbToBytes('')).toBe(0);
  expect(bytesToMb(mbToBytes(12))).toBe(12);
  expect(bytesToMb(1048575)).toBe(0);
});

test.each([
  ['@mychannel', 'mychannel'],
  ['-1001234', '-1001234'],
  ['https://t.me/c/1234567890/5', '1234567890'],
  ['__saved__', 'Saved Messages'],
])('monitor reference %j', (typed, ref) => expect(monitorReference(typed)).toBe(ref));

test('Saved Messages is sent as __saved__', () => {
  expect(ruleChatId('Saved Messages')).toBe('__saved__');
  expect(ruleChatId(' news ')).toBe('news');
});
