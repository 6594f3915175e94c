// The lens names and explanations of the develop view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fmtNum, fullName, lensName, lensInfo, measuredOn, entryLabel, entryDetails, focalPlaceholder, focalFor, canEstimate,
} from '../../static/js/lens.js';

const CLOSING = " Centred on the film frame as found when the frame was analysed (Auto): cropping and straightening afterwards don't move it.";

test('numbers print with at most two decimals', () => {
  const cases = [[1.5, '1.5'], [50, '50'], [0.05, '0.05'], [100, '100'], [1.005, '1'], [2.999, '3'], [0, '0'],
    [-0.001, '0'], [-0.15, '-0.15'], [1.625, '1.63'], [NaN, '0'], [undefined, '0'], [10.1, '10.1']];
  for (const [v, want] of cases) assert.equal(fmtNum(v), want, String(v));
});

test('full names and lens names', () => {
  assert.equal(fullName('Canon', 'Canon EF 50mm f/1.8'), 'Canon EF 50mm f/1.8');
  assert.equal(fullName('canon', 'CANON EF 50mm'), 'CANON EF 50mm');
  assert.equal(fullName('Pentax', 'SMC Takumar 50mm'), 'Pentax SMC Takumar 50mm');
  assert.equal(fullName('', 'Takumar'), 'Takumar');
  const cases = [
    [null, 'None'],
    [{ maker: 'Canon', model: 'EF 85' }, 'Canon EF 85'],
    [{ manualDist: 0.05 }, 'Manual correction'],
    [{ model: 'Canon EF 24-105mm', focal: 50, aperture: 5.6 }, 'Canon EF 24-105mm (50 mm, f/5.6)'],
    [{ model: 'X', aperture: 8 }, 'X (f/8)'],
    [{ model: 'X', focal: 35.333 }, 'X (35.33 mm)'],
  ];
  for (const [lens, want] of cases) assert.equal(lensName(lens), want);
});

test('lens explanations', () => {
  const zoom = {
    maker: 'Canon', model: 'Canon EF 24-105mm', zoom: [24, 105], calCrop: 1, distModel: 'ptlens', vig: [-0.5, 0.1, 0],
  };
  const cases = [
    ['no lens', null, 'Know the lens this was shot with? Choose it to correct its distortion, colour fringes and vignetting.'],
    ['zoom without focal or frame', zoom,
      'Profile: distortion, vignetting (at f/8: set the aperture you used for a closer match).' +
      ' Focal length unknown: corrected as at the setting where this zoom distorts least; Estimate finds it from the frame.' +
      " Frame size: the format the profile was measured on (set the roll's format for film of another size)." + CLOSING],
    ['estimated, 135, aperture', { ...zoom, focal: 50, aperture: 8, focalNote: 'estimated from the frame: 50 mm (from 4 straight lines)', frameMM: [36, 24], tca: [1, 0, 0, 1, 0, 0] },
      'Profile: distortion, colour fringes, vignetting. Focal length estimated from the frame: 50 mm (from 4 straight lines).' +
      " Frame 36×24 mm (the roll's format)." + CLOSING],
    ['medium format on a full-frame profile', { ...zoom, focal: 50, aperture: 8, frameMM: [56, 41.5] },
      "Profile: distortion, vignetting. Frame 56×41.5 mm (the roll's format)." +
      ' The profile was measured on a smaller format than this frame: towards the corners it is extrapolated.' + CLOSING],
    ['135 on a 1.5 crop profile', { calCrop: 1.5, focal: 35, frameMM: [36, 24] },
      "The profile has no corrections at this focal length. Frame 36×24 mm (the roll's format)." +
      ' The profile was measured on a smaller format than this frame: towards the corners it is extrapolated.' + CLOSING],
    ['just inside the margin', { calCrop: 1, distModel: 'poly3', focal: 50, frameMM: [37, 25] },
      "Profile: distortion. Frame 37×25 mm (the roll's format)." + CLOSING],
    ['named only', { model: 'Takumar', frameMM: [56, 56] },
      "No profile: name recorded, correct by hand below. Frame 56×56 mm (the roll's format)." + CLOSING],
  ];
  for (const [name, lens, want] of cases) assert.equal(lensInfo(lens), want, name);
});

test('database lenses in the picker', () => {
  assert.equal(measuredOn(0.64), 'measured on medium format');
  assert.equal(measuredOn(1), 'measured on full frame');
  assert.equal(measuredOn(1.2), 'measured on full frame');
  assert.equal(measuredOn(1.534), 'measured on a 1.53× crop sensor');
  const sigma = { maker: 'Sigma', model: 'Sigma 18-35mm', cropFactor: 1.5, mounts: ['Sigma SA', 'Canon EF'], focalMin: 18, focalMax: 35, hasDistortion: true, hasVignetting: true };
  const prime = { maker: 'Canon', model: 'EF 50mm', cropFactor: 1, mounts: ['Canon EF'], focalMin: 50, focalMax: 50, hasTCA: true };
  assert.equal(entryLabel(sigma), 'Sigma 18-35mm (1.5× crop)');
  assert.equal(entryLabel(prime), 'Canon EF 50mm');
  assert.equal(entryDetails(sigma), 'Sigma SA, Canon EF · measured on a 1.5× crop sensor · corrects distortion, vignetting');
  assert.equal(focalPlaceholder(sigma), '18–35 mm');
  assert.equal(focalPlaceholder(prime), '50 mm');
  const fills = [[sigma, '', ''], [sigma, '24', '24'], [sigma, '50', ''], [prime, '', '50'], [prime, '35', '50'], [prime, '50', '50']];
  for (const [l, text, want] of fills) assert.equal(focalFor(l, text), want, `${l.model} ${text}`);
  assert.equal(canEstimate(sigma), true);
  assert.equal(canEstimate({ ...sigma, hasDistortion: false }), false);
  assert.equal(canEstimate(prime), false);
});
