// The authenticator's QR code as SVG markup: 10 px modules, black on white, with the
// standard quiet zone.
import QRCode from 'qrcode';

export const QR_MODULE_PX = 10;
const MARGIN = 4;

export async function qrSvg(text: string): Promise<string> {
  const size = QRCode.create(text, { errorCorrectionLevel: 'M' }).modules.size;
  return QRCode.toString(text, {
    type: 'svg',
    errorCorrectionLevel: 'M',
    margin: MARGIN,
    width: (size + 2 * MARGIN) * QR_MODULE_PX,
    color: { dark: '#000000ff', light: '#ffffffff' },
  });
}
