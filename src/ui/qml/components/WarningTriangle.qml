import QtQuick
import Veltrio

// The amber warning triangle with an exclamation mark.
Item {
    id: root
    property color color: Theme.warning
    implicitWidth: 40
    implicitHeight: 36

    Canvas {
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = root.color
            ctx.beginPath()
            ctx.moveTo(width / 2, 1)
            ctx.lineTo(width - 1, height - 1)
            ctx.lineTo(1, height - 1)
            ctx.closePath()
            ctx.fill()
            ctx.fillStyle = "white"
            const bw = Math.max(2, width * 0.09)
            ctx.fillRect(width / 2 - bw / 2, height * 0.34, bw, height * 0.34)
            ctx.fillRect(width / 2 - bw / 2, height * 0.76, bw, bw)
        }
    }
}
