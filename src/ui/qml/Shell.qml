import QtQuick
import QtQuick.Layouts
import Veltrio.Core

// The navigation shell: a sidebar and the current page. Pages are filled in as they are built.
Rectangle {
    id: root
    objectName: "shell"
    color: Theme.page

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sidebar"
            color: Theme.sidebar
            Layout.fillHeight: true
            Layout.preferredWidth: 220
            Rectangle {
                anchors.right: parent.right
                width: 1; height: parent.height
                color: Theme.hairline
            }
            Text {
                objectName: "sidebarTitle"
                x: 20; y: 24
                text: Strings.appTitle
                color: Theme.text
                font.pixelSize: Theme.headingSize
                font.weight: Font.DemiBold
            }
        }
        Item {
            objectName: "pageArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
